#include "engine/crypto/keccak.h"

namespace tovra::engine::crypto {

namespace {

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// ρ's rotation of each lane and the lane π moves it to, both by index x + 5y.
constexpr std::array<int, 25> kRho = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                      25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};
constexpr std::array<int, 25> kPi = {0,  10, 20, 5, 15, 16, 1,  11, 21, 6, 7,  17, 2,
                                     12, 22, 23, 8, 18, 3,  13, 14, 24, 9, 19, 4};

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

void Shake::permute()
{
    // Loops of constant length that the compiler unrolls, so the lanes stay in registers.
    auto& a = _state;
    for (std::uint64_t rc : kRoundConstants) {
        std::uint64_t c[5], b[25];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x)
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 25
        for (int i = 0; i < 25; ++i) {
            const std::uint64_t lane = a[i] ^ c[(i + 4) % 5] ^ rotl(c[(i + 1) % 5], 1);
            b[kPi[i]] = kRho[i] ? rotl(lane, kRho[i]) : lane;
        }
#pragma GCC unroll 25
        for (int i = 0; i < 25; ++i)
            a[i] = b[i] ^ (~b[i - i % 5 + (i + 1) % 5] & b[i - i % 5 + (i + 2) % 5]);
        a[0] ^= rc;
    }
}

void Shake::absorb(Bytes data)
{
    for (auto b : data) {
        xorByte(_state, _offset++, b);
        if (_offset == _rate) {
            permute();
            _offset = 0;
        }
    }
}

void Shake::squeeze(MutableBytes out)
{
    if (!_squeezing) {
        xorByte(_state, _offset, 0x1F);
        xorByte(_state, _rate - 1, 0x80);
        permute();
        _offset = 0;
        _squeezing = true;
    }
    for (auto& b : out) {
        if (_offset == _rate) {
            permute();
            _offset = 0;
        }
        b = byteAt(_state, _offset++);
    }
}

}  // namespace tovra::engine::crypto
