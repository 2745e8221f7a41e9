#pragma once

// Hashes, key derivations and randomness that the protocol handshakes need (not the data path).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/aead.h"

namespace tovra::engine::crypto {

Bytes asBytes(std::string_view text);

std::array<std::uint8_t, 16> md5(Bytes data);
std::array<std::uint8_t, 20> sha1(Bytes data);
std::array<std::uint8_t, 28> sha224(Bytes data);
std::array<std::uint8_t, 32> sha256(Bytes data);
std::array<std::uint8_t, 32> hmacSha256(Bytes key, Bytes data);
// FNV-1a, 32 bits: the checksum VMess headers and mKCP packets carry.
std::uint32_t fnv1a32(Bytes data);

// HKDF (RFC 5869) with SHA-1, as the Shadowsocks AEAD session subkey uses it.
std::vector<std::uint8_t> hkdfSha1(Bytes key, Bytes salt, Bytes info, std::size_t size);

// OpenSSL's classic password-to-key stretch (MD5, no salt, one round), Shadowsocks' master key.
std::vector<std::uint8_t> bytesToKey(std::string_view password, std::size_t size);

void randomBytes(MutableBytes out);

std::string toHex(Bytes data);
// Empty when the text is not an even number of hex digits.
std::vector<std::uint8_t> fromHex(std::string_view hex);
// Standard or URL alphabet, padding optional. False on text that is not base64.
bool fromBase64(std::string_view text, std::vector<std::uint8_t>& out);
std::string toBase64(Bytes data, bool urlSafeNoPadding = false);

}  // namespace tovra::engine::crypto
