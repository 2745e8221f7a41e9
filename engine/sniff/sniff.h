#pragma once

// Sniffers: the domain a connection is for, read from its first bytes (HTTP Host, TLS SNI, QUIC SNI),
// so routing can match domains even when a program connected to a bare address.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tovra::engine::netstack {

enum class SniffStatus {
    Found,     // `domain` holds the name (lower case, without port)
    NotThis,   // the bytes are not this protocol, or carry no name
    NeedMore,  // a prefix that may still become a match
};

struct SniffResult
{
    SniffStatus status = SniffStatus::NotThis;
    std::string domain;
};

// The Host header of an HTTP/1.x request.
SniffResult sniffHttp(std::span<const std::uint8_t> data);
// The server_name of a TLS ClientHello (record layer included).
SniffResult sniffTls(std::span<const std::uint8_t> data);
// The server_name of a bare ClientHello handshake message (as QUIC carries it).
SniffResult sniffClientHello(std::span<const std::uint8_t> message);

// The server_name of a QUIC v1 client Initial. A ClientHello may span several Initial packets, so the
// sniffer keeps the CRYPTO data it has seen; feed it datagrams of one flow in order.
class QuicSniffer
{
public:
    SniffResult feed(std::span<const std::uint8_t> datagram);

private:
    bool addCrypto(std::uint64_t offset, std::span<const std::uint8_t> data);
    std::vector<std::uint8_t> _crypto;  // CRYPTO stream bytes by offset
    std::vector<bool> _have;
};

// The first decision of a list of sniffers ("http", "tls", "quic" as a configuration names them) on a
// TCP stream prefix: Found as soon as one finds a name, NeedMore while any may still find one.
SniffResult sniffStream(std::span<const std::uint8_t> data, bool http, bool tls);

}  // namespace tovra::engine::netstack
