#include "engine/quic/udp_send.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace tovra::engine::quic {
namespace {

constexpr std::size_t kMaxMessages = 64;
// What one offloaded send may carry: the kernel refuses more segments, or more than an IPv4 datagram.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65507;

// Cleared for good once the kernel refuses segmentation offload (old kernels, some devices).
std::atomic<bool> segmentationWorks{true};

// One sendmsg of equal-sized packets (the last may be shorter), cut into datagrams by the kernel.
bool sendSegmented(int fd, const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> run,
                   std::uint16_t segment)
{
    iovec iov{const_cast<std::uint8_t*>(run.data()), run.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(segment));
    std::memcpy(CMSG_DATA(header), &segment, sizeof(segment));
    if (::sendmsg(fd, &msg, MSG_DONTWAIT) >= 0)
        return true;
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        segmentationWorks = false;
        return false;
    }
    return true;  // a full buffer: dropped, as the network may
}

void sendEach(int fd, const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> packets,
              std::span<const std::uint16_t> sizes)
{
    std::array<mmsghdr, kMaxMessages> messages{};
    std::array<iovec, kMaxMessages> iovs{};
    std::size_t at = 0;
    while (!sizes.empty()) {
        const std::size_t count = std::min(sizes.size(), kMaxMessages);
        for (std::size_t i = 0; i < count; ++i) {
            iovs[i] = {const_cast<std::uint8_t*>(packets.data() + at), sizes[i]};
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
            messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
            messages[i].msg_hdr.msg_iov = &iovs[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            at += sizes[i];
        }
        // What a full buffer refuses is dropped, as the network may.
        ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
        sizes = sizes.subspan(count);
    }
}

}  // namespace

void sendPackets(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                 std::span<const std::uint8_t> packets, std::span<const std::uint16_t> sizes)
{
    const int fd = socket.native_handle();
    std::size_t at = 0;
    while (!sizes.empty() && segmentationWorks) {
        // A run: packets of the first one's size, ended by one shorter packet or a longer one.
        std::size_t count = 1;
        std::size_t bytes = sizes[0];
        while (count < std::min(sizes.size(), kMaxSegments) && sizes[count] <= sizes[0] &&
               sizes[count - 1] == sizes[0] && bytes + sizes[count] <= kMaxSegmentedBytes) {
            bytes += sizes[count];
            ++count;
        }
        if (count == 1)
            sendEach(fd, to, packets.subspan(at, bytes), sizes.first(1));
        else if (!sendSegmented(fd, to, packets.subspan(at, bytes), sizes[0]))
            break;
        at += bytes;
        sizes = sizes.subspan(count);
    }
    if (!sizes.empty())
        sendEach(fd, to, packets.subspan(at), sizes);
}

}  // namespace tovra::engine::quic
