#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "engine/common/task.h"

namespace tovra::engine::quic {

// One read from the socket: `size` bytes at `offset` of the receive buffer, from `sender`. A read the
// kernel coalesced holds packets of `segment` bytes each (the last may be shorter); otherwise
// `segment` is `size`.
struct UdpMessage
{
    std::size_t offset = 0;
    std::size_t size = 0;
    std::size_t segment = 0;
    asio::ip::udp::endpoint sender;
};

// Platform part. Asks the kernel to coalesce arrivals of one flow into one read; false where refused.
bool enableCoalescing(asio::ip::udp::socket& socket);
// Platform part. Reads, without waiting, what is queued on `socket` into `buffer`, which is cut into
// slots of `slot` bytes, one message per slot; returns how many of `out` were filled (0: none or error).
std::size_t readMessages(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer, std::size_t slot,
                         std::span<UdpMessage> out);

// Arrivals read in batches, each coalesced read cut back into its own packets.
class UdpReceiver
{
public:
    struct Packet
    {
        std::span<std::uint8_t> data;
        asio::ip::udp::endpoint sender;
    };

    // `coalesce` asks for kernel coalescing; the receiver falls back when the kernel refuses it.
    UdpReceiver(asio::ip::udp::socket& socket, bool coalesce);

    bool coalescing() const { return _slot == kCoalescedSlot; }
    // Without waiting: the packets now queued, one batch of them; empty when none. Valid until the
    // next call.
    std::span<Packet> readNow();

private:
    static constexpr std::size_t kCoalescedSlot = 65536;
    static constexpr std::size_t kSlot = 2048;
    static constexpr std::size_t kBufferBytes = 64 * kSlot;

    asio::ip::udp::socket& _socket;
    std::size_t _slot;
    std::vector<std::uint8_t> _buffer = std::vector<std::uint8_t>(kBufferBytes);
    std::vector<UdpMessage> _messages;
    std::vector<Packet> _packets;
};

}  // namespace tovra::engine::quic
