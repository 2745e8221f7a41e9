#pragma once

// Shadowsocks cipher methods and their keys.
//
// AEAD methods: master key = EVP_BytesToKey(MD5) of the password; each direction starts with a random
// salt as long as the key, and its session key is HKDF-SHA1(master key, salt, info "ss-subkey").
// 2022 methods: the password is the base64 of the key itself (16 or 32 bytes); session key =
// BLAKE3-derive_key("shadowsocks 2022 session subkey", key || salt).

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/crypto/aead.h"
#include "engine/engine.h"

namespace tovra::engine {

struct ShadowsocksMethod
{
    std::string_view name;
    crypto::AeadKind aead;
    std::size_t keySize;
    bool is2022;

    std::size_t saltSize() const { return keySize; }
    // Largest payload of one stream chunk.
    std::size_t maxPayload() const { return is2022 ? 0xFFFF : 0x3FFF; }
};

const ShadowsocksMethod* findShadowsocksMethod(std::string_view name);

// The master key, or why the password cannot be one (2022 keys must be base64 of the key size).
Result<std::vector<std::uint8_t>> shadowsocksKey(const ShadowsocksMethod& method, std::string_view password);
std::vector<std::uint8_t> shadowsocksSessionKey(const ShadowsocksMethod& method, crypto::Bytes key,
                                                crypto::Bytes salt);

}  // namespace tovra::engine
