#include "engine/crypto/shake128.h"

#include "engine/common/big_endian.h"

namespace tovra::engine::crypto {

namespace {

constexpr std::size_t kRate = 168;

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
constexpr std::array<int, 24> kRotations = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                            27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr std::array<int, 24> kLanes = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                        15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

std::uint64_t rotl(std::uint64_t x, int n)
{
    return (x << n) | (x >> (64 - n));
}

std::uint8_t byteAt(const std::array<std::uint64_t, 25>& s, std::size_t i)
{
    return static_cast<std::uint8_t>(s[i / 8] >> (8 * (i % 8)));
}

void xorByte(std::array<std::uint64_t, 25>& s, std::size_t i, std::uint8_t b)
{
    s[i / 8] ^= static_cast<std::uint64_t>(b) << (8 * (i % 8));
}

}  // namespace

void Shake128::permute()
{
    auto& a = _state;
    for (std::uint64_t rc : kRoundConstants) {
        std::uint64_t c[5];
        for (int x = 0; x < 5; ++x)
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x) {
            const std::uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5)
                a[y + x] ^= d;
        }
        std::uint64_t t = a[1];
        for (int i = 0; i < 24; ++i) {
            const int j = kLanes[i];
            const std::uint64_t next = a[j];
            a[j] = rotl(t, kRotations[i]);
            t = next;
        }
        for (int y = 0; y < 25; y += 5) {
            std::uint64_t row[5];
            for (int x = 0; x < 5; ++x)
                row[x] = a[y + x];
            for (int x = 0; x < 5; ++x)
                a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
        }
        a[0] ^= rc;
    }
}

Shake128::Shake128(Bytes seed)
{
    std::size_t pos = 0;
    for (auto b : seed) {
        xorByte(_state, pos++, b);
        if (pos == kRate) {
            permute();
            pos = 0;
        }
    }
    xorByte(_state, pos, 0x1F);
    xorByte(_state, kRate - 1, 0x80);
    permute();
}

void Shake128::squeeze(MutableBytes out)
{
    for (auto& b : out) {
        if (_offset == kRate) {
            permute();
            _offset = 0;
        }
        b = byteAt(_state, _offset++);
    }
}

std::uint16_t Shake128::nextUint16()
{
    std::uint8_t b[2];
    squeeze(b);
    return readBigEndian<std::uint16_t>(b);
}

}  // namespace tovra::engine::crypto
