#include "engine/crypto/blake3.h"

#include <algorithm>
#include <cstring>

#include "engine/crypto/digest.h"

namespace tovra::engine::crypto {

namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8, kKeyedHash = 16,
                        kDeriveKeyContext = 32, kDeriveKeyMaterial = 64;
constexpr std::size_t kBlockLen = 64, kChunkLen = 1024;

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

std::uint32_t rotr(std::uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

void g(Words16& s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my)
{
    s[a] = s[a] + s[b] + mx;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

Words16 compress(const Words8& cv, const Words16& blockWords, std::uint64_t counter, std::uint32_t blockLen,
                 std::uint32_t flags)
{
    Words16 s = {cv[0],
                 cv[1],
                 cv[2],
                 cv[3],
                 cv[4],
                 cv[5],
                 cv[6],
                 cv[7],
                 kIv[0],
                 kIv[1],
                 kIv[2],
                 kIv[3],
                 static_cast<std::uint32_t>(counter),
                 static_cast<std::uint32_t>(counter >> 32),
                 blockLen,
                 flags};
    Words16 m = blockWords;
    for (int round = 0; round < 7; ++round) {
        g(s, 0, 4, 8, 12, m[0], m[1]);
        g(s, 1, 5, 9, 13, m[2], m[3]);
        g(s, 2, 6, 10, 14, m[4], m[5]);
        g(s, 3, 7, 11, 15, m[6], m[7]);
        g(s, 0, 5, 10, 15, m[8], m[9]);
        g(s, 1, 6, 11, 12, m[10], m[11]);
        g(s, 2, 7, 8, 13, m[12], m[13]);
        g(s, 3, 4, 9, 14, m[14], m[15]);
        if (round < 6) {
            Words16 permuted;
            for (int i = 0; i < 16; ++i)
                permuted[i] = m[kPermutation[i]];
            m = permuted;
        }
    }
    for (int i = 0; i < 8; ++i) {
        s[i] ^= s[i + 8];
        s[i + 8] ^= cv[i];
    }
    return s;
}

Words16 wordsOf(const std::uint8_t* block)
{
    Words16 w;
    for (int i = 0; i < 16; ++i)
        w[i] = static_cast<std::uint32_t>(block[4 * i]) | static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(block[4 * i + 2]) << 16 |
               static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
    return w;
}

Words8 firstEight(const Words16& w)
{
    Words8 out;
    std::copy_n(w.begin(), 8, out.begin());
    return out;
}

// The inputs of a compression that has not run yet: the root one needs the ROOT flag and a counter.
struct Output
{
    Words8 cv;
    Words16 block;
    std::uint64_t counter;
    std::uint32_t blockLen;
    std::uint32_t flags;

    Words8 chainingValue() const { return firstEight(compress(cv, block, counter, blockLen, flags)); }
};

Output parentOutput(const Words8& left, const Words8& right, const Words8& key, std::uint32_t flags)
{
    Words16 block;
    std::copy(left.begin(), left.end(), block.begin());
    std::copy(right.begin(), right.end(), block.begin() + 8);
    return {key, block, 0, kBlockLen, flags | kParent};
}

}  // namespace

Blake3::Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags)
    : _key(key), _flags(flags), _cv(key)
{
}

Blake3 Blake3::hasher()
{
    return Blake3(kIv, 0);
}

Blake3 Blake3::keyed(const std::array<std::uint8_t, 32>& key)
{
    std::array<std::uint8_t, 64> padded{};
    std::copy(key.begin(), key.end(), padded.begin());
    return Blake3(firstEight(wordsOf(padded.data())), kKeyedHash);
}

Blake3 Blake3::deriveKey(std::string_view context)
{
    Blake3 contextHasher(kIv, kDeriveKeyContext);
    contextHasher.update(asBytes(context));
    std::array<std::uint8_t, 64> contextKey{};
    contextHasher.finalize(MutableBytes(contextKey.data(), 32));
    return Blake3(firstEight(wordsOf(contextKey.data())), kDeriveKeyMaterial);
}

void Blake3::pushChunk(const std::array<std::uint32_t, 8>& cv)
{
    // Merge completed subtrees: one merge per trailing one bit of the count of chunks finished so far.
    Words8 merged = cv;
    std::uint64_t total = _chunkCounter + 1;
    while ((total & 1) == 0) {
        merged = parentOutput(_stack.back(), merged, _key, _flags).chainingValue();
        _stack.pop_back();
        total >>= 1;
    }
    _stack.push_back(merged);
}

void Blake3::update(Bytes data)
{
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n > 0) {
        // A full chunk is closed only when more input follows, so that a lone chunk can still become the
        // root.
        if (_blocksCompressed * kBlockLen + _blockLen == kChunkLen) {
            const std::uint32_t flags = _flags | kChunkEnd | (_blocksCompressed == 0 ? kChunkStart : 0);
            pushChunk(firstEight(compress(_cv, wordsOf(_block.data()), _chunkCounter, kBlockLen, flags)));
            ++_chunkCounter;
            _cv = _key;
            _blocksCompressed = 0;
            _blockLen = 0;
        }
        if (_blockLen == kBlockLen) {
            const std::uint32_t flags = _flags | (_blocksCompressed == 0 ? kChunkStart : 0);
            _cv = firstEight(compress(_cv, wordsOf(_block.data()), _chunkCounter, kBlockLen, flags));
            ++_blocksCompressed;
            _blockLen = 0;
        }
        const std::size_t take = std::min(kBlockLen - _blockLen, n);
        std::memcpy(_block.data() + _blockLen, p, take);
        _blockLen += take;
        p += take;
        n -= take;
    }
}

void Blake3::finalize(MutableBytes out) const
{
    std::array<std::uint8_t, 64> last{};
    std::memcpy(last.data(), _block.data(), _blockLen);
    Output output{_cv, wordsOf(last.data()), _chunkCounter, static_cast<std::uint32_t>(_blockLen),
                  _flags | kChunkEnd | (_blocksCompressed == 0 ? kChunkStart : 0)};
    for (auto it = _stack.rbegin(); it != _stack.rend(); ++it)
        output = parentOutput(*it, output.chainingValue(), _key, _flags);

    std::uint64_t blockCounter = 0;
    for (std::size_t pos = 0; pos < out.size(); pos += kBlockLen, ++blockCounter) {
        const Words16 w =
            compress(output.cv, output.block, blockCounter, output.blockLen, output.flags | kRoot);
        for (std::size_t i = 0; i < kBlockLen && pos + i < out.size(); ++i)
            out[pos + i] = static_cast<std::uint8_t>(w[i / 4] >> (8 * (i % 4)));
    }
}

void blake3DeriveKey(std::string_view context, Bytes material, MutableBytes out)
{
    Blake3 h = Blake3::deriveKey(context);
    h.update(material);
    h.finalize(out);
}

}  // namespace tovra::engine::crypto
