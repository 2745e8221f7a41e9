#pragma once

// BLAKE3 (hash, keyed hash and key derivation with extendable output), written from the BLAKE3 paper.
// Shadowsocks 2022 derives its session keys with it; neither OpenSSL nor libsodium provides it. Portable
// code only: it runs once per connection or datagram, not per byte of the stream.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/crypto/aead.h"

namespace tovra::engine::crypto {

class Blake3
{
public:
    static Blake3 hasher();
    static Blake3 keyed(const std::array<std::uint8_t, 32>& key);
    static Blake3 deriveKey(std::string_view context);

    void update(Bytes data);
    // Any length; the first 32 bytes are the default-length output.
    void finalize(MutableBytes out) const;

private:
    Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
    void pushChunk(const std::array<std::uint32_t, 8>& cv);

    std::array<std::uint32_t, 8> _key;
    std::uint32_t _flags;
    // The chunk being filled.
    std::array<std::uint32_t, 8> _cv;
    std::array<std::uint8_t, 64> _block{};
    std::size_t _blockLen = 0;
    std::size_t _blocksCompressed = 0;
    std::uint64_t _chunkCounter = 0;
    // Chaining values of completed subtrees, one per set bit of the finished-chunk count.
    std::vector<std::array<std::uint32_t, 8>> _stack;
};

// The derive_key mode in one call: BLAKE3-derive_key(context, material) of `out.size()` bytes.
void blake3DeriveKey(std::string_view context, Bytes material, MutableBytes out);

}  // namespace tovra::engine::crypto
