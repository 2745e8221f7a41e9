#include "engine/quic/udp_receive.h"

#include <algorithm>

namespace tovra::engine::quic {

UdpReceiver::UdpReceiver(asio::ip::udp::socket& socket, bool coalesce)
    : _socket(socket), _slot(coalesce && enableCoalescing(socket) ? kCoalescedSlot : kSlot),
      _messages(kBufferBytes / _slot)
{
    // A coalesced read holds at most 64 packets (the kernel's limit), so this is enough for any batch.
    _packets.reserve(_messages.size() * 64);
}

std::span<UdpReceiver::Packet> UdpReceiver::readNow()
{
    _packets.clear();
    const std::size_t count = readMessages(_socket, _buffer, _slot, _messages);
    for (const UdpMessage& message : std::span(_messages).first(count)) {
        const std::size_t segment = message.segment ? message.segment : message.size;
        for (std::size_t at = 0; at < message.size; at += segment) {
            const auto data =
                std::span(_buffer).subspan(message.offset + at, std::min(segment, message.size - at));
            _packets.push_back({data, message.sender});
        }
    }
    return _packets;
}

}  // namespace tovra::engine::quic
