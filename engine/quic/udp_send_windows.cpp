#include "engine/quic/udp_send.h"

namespace tovra::engine::quic {

void sendPackets(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                 std::span<const std::uint8_t> packets, std::span<const std::uint16_t> sizes)
{
    std::size_t at = 0;
    for (const std::uint16_t size : sizes) {
        error_code ignored;
        socket.send_to(asio::buffer(packets.data() + at, size), to, 0, ignored);
        at += size;
    }
}

}  // namespace tovra::engine::quic
