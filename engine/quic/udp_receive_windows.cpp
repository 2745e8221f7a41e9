#include "engine/quic/udp_receive.h"

namespace tovra::engine::quic {

bool enableCoalescing(asio::ip::udp::socket&)
{
    return false;
}

std::size_t readMessages(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer, std::size_t slot,
                         std::span<UdpMessage> out)
{
    if (out.empty() || buffer.size() < slot)
        return 0;
    error_code ec;
    const std::size_t n = socket.receive_from(asio::buffer(buffer.data(), slot), out[0].sender, 0, ec);
    if (ec)
        return 0;
    out[0].offset = 0;
    out[0].size = n;
    out[0].segment = 0;
    return 1;
}

}  // namespace tovra::engine::quic
