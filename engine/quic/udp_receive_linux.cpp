#include "engine/quic/udp_receive.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tovra::engine::quic {
namespace {

constexpr std::size_t kMaxMessages = 64;
using Control = std::array<char, CMSG_SPACE(sizeof(int))>;

std::size_t segmentOf(const msghdr& header)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
            return segment > 0 ? static_cast<std::size_t>(segment) : 0;
        }
    return 0;
}

}  // namespace

bool enableCoalescing(asio::ip::udp::socket& socket)
{
    const int on = 1;
    return ::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

std::size_t readMessages(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer, std::size_t slot,
                         std::span<UdpMessage> out)
{
    const std::size_t count = std::min({buffer.size() / slot, out.size(), kMaxMessages});
    std::array<mmsghdr, kMaxMessages> messages{};
    std::array<iovec, kMaxMessages> iovs{};
    std::array<sockaddr_storage, kMaxMessages> names{};
    alignas(cmsghdr) std::array<Control, kMaxMessages> controls{};
    for (std::size_t i = 0; i < count; ++i) {
        iovs[i] = {buffer.data() + i * slot, slot};
        msghdr& h = messages[i].msg_hdr;
        h.msg_name = &names[i];
        h.msg_namelen = sizeof(names[i]);
        h.msg_iov = &iovs[i];
        h.msg_iovlen = 1;
        h.msg_control = controls[i].data();
        h.msg_controllen = controls[i].size();
    }
    const int got = ::recvmmsg(socket.native_handle(), messages.data(), static_cast<unsigned>(count),
                               MSG_DONTWAIT, nullptr);
    if (got <= 0)
        return 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        const msghdr& h = messages[i].msg_hdr;
        UdpMessage& m = out[i];
        m.offset = i * slot;
        m.size = std::min<std::size_t>(messages[i].msg_len, slot);
        m.segment = segmentOf(h);
        m.sender.resize(h.msg_namelen);
        std::memcpy(m.sender.data(), &names[i], h.msg_namelen);
    }
    return static_cast<std::size_t>(got);
}

}  // namespace tovra::engine::quic
