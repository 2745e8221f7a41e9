#pragma once

// Single AES blocks under a raw key (16 or 32 bytes), no mode: VMess auth IDs and the Shadowsocks 2022
// separate and identity headers. One object keeps its two OpenSSL contexts for every block it handles.

#include <array>
#include <cstdint>
#include <memory>

#include "engine/crypto/aead.h"

namespace tovra::engine::crypto {

using Block = std::array<std::uint8_t, 16>;

class AesBlockCipher
{
public:
    explicit AesBlockCipher(Bytes key);
    ~AesBlockCipher();
    AesBlockCipher(AesBlockCipher&&) noexcept;
    AesBlockCipher& operator=(AesBlockCipher&&) noexcept;

    // in and out may be the same 16 bytes.
    void encrypt(const std::uint8_t* in, std::uint8_t* out);
    void decrypt(const std::uint8_t* in, std::uint8_t* out);

private:
    struct Contexts;
    std::unique_ptr<Contexts> _ctx;
};

Block aesEncryptBlock(Bytes key, const Block& block);

}  // namespace tovra::engine::crypto
