#pragma once

// The Hysteria 2 wire formats inside QUIC (numbers big-endian, varints as QUIC's):
//
//     TCP request (stream): varint 0x401 | varint length | "host:port" | varint length | padding
//     TCP response:         status u8 (0 ok) | varint length | message | varint length | padding
//     UDP message (datagram): session u32 | packet u16 | fragment u8 | count u8 | varint length |
//                             "host:port" | payload

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::engine::hysteria {

void appendVarint(std::vector<std::uint8_t>& out, std::uint64_t value);
// The value and the bytes it took; none while incomplete.
std::optional<std::pair<std::uint64_t, std::size_t>> readVarint(std::span<const std::uint8_t> in);

// Random filler bytes (printable, so they also serve in header fields) of a length in [min, max].
std::string padding(std::size_t min, std::size_t max);

std::vector<std::uint8_t> tcpRequest(std::string_view address);

struct TcpResponse
{
    bool ok = false;
    std::string message;
    std::size_t size = 0;  // bytes of the response; what follows is the destination's
};
// None while incomplete; `malformed` set when the bytes cannot be a response.
std::optional<TcpResponse> parseTcpResponse(std::span<const std::uint8_t> in, bool& malformed);

struct UdpMessage
{
    std::uint32_t session = 0;
    std::uint16_t packet = 0;
    std::uint8_t fragment = 0;
    std::uint8_t count = 1;
    std::string address;
    std::span<const std::uint8_t> payload;
};
std::optional<UdpMessage> parseUdpMessage(std::span<const std::uint8_t> in);
// One datagram per fragment, each at most `max` bytes; empty when even one fragment cannot fit.
std::vector<std::vector<std::uint8_t>> udpDatagrams(std::uint32_t session, std::uint16_t packet,
                                                    std::string_view address,
                                                    std::span<const std::uint8_t> payload, std::size_t max);

// Joins the fragments of a session's replies. Only the newest packet id is kept: a fragment of another
// packet starts over, as fragments of one packet arrive together or not at all.
class Reassembler
{
public:
    // The whole payload when `message` completes a packet (or is one).
    std::optional<std::vector<std::uint8_t>> add(const UdpMessage& message);

private:
    std::uint16_t _packet = 0;
    std::vector<std::optional<std::vector<std::uint8_t>>> _parts;
    std::size_t _have = 0;
};

}  // namespace tovra::engine::hysteria
