#pragma once

// Keys of QUIC v1 Initial packets (RFC 9001 §5.2): derived from the client's Destination Connection ID
// alone, so anyone on the path can read the client's ClientHello.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovra::engine::netstack {

struct QuicInitialKeys
{
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 12> iv{};
    std::array<std::uint8_t, 16> hp{};
};

// The client's Initial keys for a Destination Connection ID.
QuicInitialKeys quicClientInitialKeys(std::span<const std::uint8_t> dcid);

struct QuicInitialPacket
{
    std::vector<std::uint8_t> payload;  // decrypted frames
    std::size_t length = 0;             // bytes of the datagram this packet used (coalesced packets follow)
};

// Removes header protection and decrypts the first packet of `datagram` if it is a QUIC v1 client
// Initial; none otherwise (another version or type, or authentication failed).
std::optional<QuicInitialPacket> openQuicInitial(std::span<const std::uint8_t> datagram);

// A QUIC variable-length integer at `pos`, advancing it; none when it runs past the end.
std::optional<std::uint64_t> readQuicVarint(std::span<const std::uint8_t> data, std::size_t& pos);

}  // namespace tovra::engine::netstack
