#pragma once

// Destination addresses as the proxy protocols write them.
//
// SOCKS form (Shadowsocks, Trojan):  ATYP(1) ADDR PORT(2, big-endian), ATYP 1 = IPv4 (4 bytes),
//                                    3 = domain (length byte + name), 4 = IPv6 (16 bytes).
// VMess/VLESS form:                  PORT(2) ATYP(1) ADDR, ATYP 1 = IPv4, 2 = domain, 3 = IPv6.

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/common/destination.h"
#include "engine/crypto/aead.h"
#include "engine/stream.h"

namespace tovra::engine {

// False when a domain is longer than 255 bytes.
bool appendSocksAddress(std::vector<std::uint8_t>& out, const Destination& to);
bool appendVAddress(std::vector<std::uint8_t>& out, const Destination& to);

struct ParsedAddress
{
    Destination destination;
    std::size_t size = 0;  // bytes the address took
};
// No address while the input is incomplete; `malformed` for an unknown address type.
struct SocksAddressParse
{
    std::optional<ParsedAddress> address;
    bool malformed = false;
};
SocksAddressParse parseSocksAddress(crypto::Bytes in);
SocksAddressParse parseVAddress(crypto::Bytes in);

}  // namespace tovra::engine
