#pragma once

// IPv4/IPv6 packets carrying TCP or UDP, as the TUN adapter hands them over: parsing, rewriting of
// addresses and ports with incremental checksum updates, and writing of UDP packets and of the ICMP
// "port unreachable" answer to one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace tovra::engine::netstack {

// An IPv4 or IPv6 address kept as raw network-order bytes: cheap to compare and hash per packet.
struct IpAddress
{
    std::uint8_t version = 4;  // 4 or 6
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress fromAsio(const boost::asio::ip::address& a);
    boost::asio::ip::address toAsio() const;
    std::size_t size() const { return version == 4 ? 4 : 16; }
    std::span<const std::uint8_t> view() const { return {bytes.data(), size()}; }
    bool operator==(const IpAddress&) const = default;
};

struct IpEndpoint
{
    IpAddress address;
    std::uint16_t port = 0;
    bool operator==(const IpEndpoint&) const = default;
    std::string toString() const;
};

enum class Transport : std::uint8_t {
    Tcp = 6,
    Udp = 17,
};

namespace tcpflag {
inline constexpr std::uint8_t Fin = 0x01, Syn = 0x02, Rst = 0x04, Ack = 0x10;
}

struct PacketInfo
{
    Transport transport = Transport::Tcp;
    IpEndpoint source;
    IpEndpoint destination;
    std::size_t size = 0;             // the IP total length (the adapter may hand over more bytes)
    std::size_t transportOffset = 0;  // first byte of the TCP or UDP header
    std::size_t payloadOffset = 0;    // first byte after the TCP or UDP header
    std::uint8_t tcpFlags = 0;
};

// Describes a TCP or UDP packet, or gives none for anything else (other protocols, fragments,
// truncated or inconsistent headers).
std::optional<PacketInfo> parsePacket(std::span<const std::uint8_t> packet);

// Sets new source and destination (same IP version as before) in place and fixes the IP, TCP or UDP
// checksums incrementally. `partialChecksum`: the TCP/UDP checksum field holds only the pseudo-header
// sum, not complemented (checksum offload), so only the addresses count.
void rewritePacket(std::span<std::uint8_t> packet, const PacketInfo& info, const IpEndpoint& source,
                   const IpEndpoint& destination, bool partialChecksum = false);

// Writes one complete UDP packet (IPv4 or IPv6 after the source's version) into `out` and gives its
// size, or 0 when it does not fit.
std::size_t writeUdpPacket(std::span<std::uint8_t> out, const IpEndpoint& source,
                           const IpEndpoint& destination, std::span<const std::uint8_t> payload);
// Writes the ICMP (ICMPv6) "port unreachable" that `destination` would send back for the datagram
// `source` sent it, quoting that datagram's start, and gives its size, or 0 when it does not fit. The
// program's socket then fails at once (connection refused) instead of waiting for an answer.
std::size_t writeUdpUnreachable(std::span<std::uint8_t> out, const IpEndpoint& source,
                                const IpEndpoint& destination, std::span<const std::uint8_t> payload);

}  // namespace tovra::engine::netstack
