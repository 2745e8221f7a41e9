#pragma once

// VMess with AEAD headers (alterId 0).
//
// Keys: cmdKey = MD5(uuid bytes || "c48619fe-8f02-49e0-b9e9-edf763e17e21"). KDF(key, p1..pn) is HMAC-SHA256
// nested n+1 times: the innermost HMAC is keyed with "VMess AEAD KDF", each outer one with the next path
// element and uses the HMAC inside it as its hash; the key is the message. KDF16 = its first 16 bytes.
//
// Request: authID(16) = AES-128(KDF16(cmdKey, "AES Auth ID Encryption")) of
//          [unix time u64 | 4 random bytes | CRC32 of those 12 bytes], then
//          AES-128-GCM(KDF16(cmdKey, "VMess Header AEAD Key_Length", authID, nonce),
//                      KDF(..., "VMess Header AEAD Nonce_Length", authID, nonce)[0:12], aad authID) of the
//          header length u16, then the 8-byte nonce, then the header sealed the same way with
//          "VMess Header AEAD Key" / "VMess Header AEAD Nonce".
// Header:  version 1 | body IV 16 | body key 16 | response check byte | options | padding<<4 | security |
//          0 | command (1 TCP, 2 UDP, 3 mux) | port u16 | VMess address (not for mux) | padding |
//          FNV-1a 32 of all before.
// Response: key = SHA256(body key)[0:16], IV = SHA256(body IV)[0:16]; length u16 sealed with
//          KDF16(key, "AEAD Resp Header Len Key") / KDF(IV, "AEAD Resp Header Len IV")[0:12], then
//          [check byte | options | command | command length | command data] sealed with
//          "AEAD Resp Header Key" / "AEAD Resp Header IV".

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/common/destination.h"
#include "engine/crypto/aead.h"

namespace tovra::engine {

enum class VmessSecurity : std::uint8_t {
    aes128Gcm = 3,
    chacha20Poly1305 = 4,
    none = 5,
    zero = 6,  // no chunks at all; goes on the wire as `none` without the chunk option
};

using Key16 = std::array<std::uint8_t, 16>;

std::array<std::uint8_t, 32> vmessKdf(crypto::Bytes key, std::initializer_list<crypto::Bytes> path);
Key16 vmessCmdKey(const Key16& uuid);
// The uuid's 16 bytes from its text form; nullopt when it is not one.
std::optional<Key16> parseUuid(std::string_view text);

struct VmessRequest
{
    Key16 bodyKey{};
    Key16 bodyIv{};
    std::uint8_t responseCheck = 0;
    VmessSecurity security = VmessSecurity::aes128Gcm;
    bool udp = false;
};

// A fresh request with random body key, IV and check byte.
VmessRequest newVmessRequest(VmessSecurity security, bool udp);
// The sealed request header; empty when the destination cannot be written (name too long).
std::vector<std::uint8_t> sealVmessRequest(const Key16& cmdKey, const VmessRequest& request,
                                           const Destination& to, std::int64_t unixTime);

// Response keys derived from the request's body key and IV.
struct VmessResponseKeys
{
    Key16 key;
    Key16 iv;
};
VmessResponseKeys vmessResponseKeys(const VmessRequest& request);

// Reads the response header from the start of `in`: the bytes it took, 0 while incomplete, nullopt when
// it does not open or its check byte is not ours.
std::optional<std::size_t> openVmessResponse(const VmessResponseKeys& keys, std::uint8_t responseCheck,
                                             crypto::Bytes in);

}  // namespace tovra::engine
