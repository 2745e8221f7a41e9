#pragma once

// Shadowsocks cipher methods and their keys.
//
// AEAD methods: master key = EVP_BytesToKey(MD5) of the password; each direction starts with a random
// salt as long as the key, and its session key is HKDF-SHA1(master key, salt, info "ss-subkey").
// 2022 methods: the password is the base64 of the key itself (16 or 32 bytes); session key =
// BLAKE3-derive_key("shadowsocks 2022 session subkey", key || salt).
// 2022 AES methods also take "iPSK1:iPSK2:...:uPSK": identity keys lead a relay or a multi-user server
// to the user key, which the session keys come from. Each identity key iPSKn sends, as its identity
// header, the first 16 bytes of BLAKE3(the next key) sealed with one AES block:
//     TCP (after the salt): under BLAKE3-derive_key("shadowsocks 2022 identity subkey", iPSKn || salt);
//     UDP (after the separate header): under iPSKn itself, XORed with the plain separate header first.

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/common/result.h"
#include "engine/crypto/aead.h"
#include "engine/crypto/aes_block.h"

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
    // Identity headers seal with AES, so only the 2022 AES methods have them.
    bool hasIdentityHeaders() const { return is2022 && aead != crypto::AeadKind::ChaCha20Poly1305; }
};

const ShadowsocksMethod* findShadowsocksMethod(std::string_view name);

struct ShadowsocksKeys
{
    // What the session keys come from: the master key, or the user key after the identity keys.
    std::vector<std::uint8_t> key;
    // iPSK1..iPSKn, the outermost first, and for each the first 16 bytes of BLAKE3 of the key after it.
    std::vector<std::vector<std::uint8_t>> identityKeys;
    std::vector<crypto::Block> nextKeyHashes;
};

// The keys of a password, or why it cannot give them (2022 keys must be base64 of the key size).
Result<ShadowsocksKeys> shadowsocksKeys(const ShadowsocksMethod& method, std::string_view password);
std::vector<std::uint8_t> shadowsocksSessionKey(const ShadowsocksMethod& method, crypto::Bytes key,
                                                crypto::Bytes salt);
// The TCP identity headers for a request with this salt (16 bytes per identity key), appended to out.
void appendTcpIdentityHeaders(const ShadowsocksKeys& keys, crypto::Bytes salt,
                              std::vector<std::uint8_t>& out);

}  // namespace tovra::engine
