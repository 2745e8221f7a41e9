#pragma once

#include <cstdint>
#include <string>

#include "engine/common/destination.h"
#include "engine/stream.h"

namespace tovra::engine {

// Fills the whole buffer or gives the error that stopped it (eof when the peer ended first).
Task<IoResult> readExactly(Stream& stream, asio::mutable_buffer buffer);

// Writes `request` whole, then fills `reply`: one step of a handshake.
Task<error_code> exchange(Stream& stream, asio::const_buffer request, asio::mutable_buffer reply);

// The SOCKS5 / VLESS-style address: ATYP 1 (IPv4), 3 (domain with a length byte), 4 (IPv6), then the
// port in network order. Appends to `out`; false when a domain is longer than 255 bytes.
bool appendSocksAddress(std::string& out, const Destination& destination);

// Reads ATYP, the address and the port from a stream. Gives an error for an unknown ATYP.
struct SocksAddressRead
{
    error_code ec;
    Destination destination;
};
Task<SocksAddressRead> readSocksAddress(Stream& stream);

}  // namespace tovra::engine
