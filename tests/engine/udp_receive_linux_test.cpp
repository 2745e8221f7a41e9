#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/quic/udp_receive.h"
#include "engine/quic/udp_send.h"
#include "tests/engine/numbered_packets.h"

namespace tovra::engine::quic {
namespace {

struct ArrivalCase
{
    std::string name;
    std::vector<std::uint16_t> sizes;
};

class ReceivePackets : public ::testing::TestWithParam<std::tuple<ArrivalCase, bool>>
{
};

// Sent with segmentation offload, runs of one size may arrive as one coalesced read when the receiver
// asks for it: every packet must still come out as the datagram it was, in order, from its sender.
TEST_P(ReceivePackets, EveryDatagramComesOutAsItsOwnPacket)
{
    const auto& [arrival, coalesce] = GetParam();
    const auto& sizes = arrival.sizes;
    asio::io_context io;
    asio::ip::udp::socket socket(io, {asio::ip::address_v4::loopback(), 0});
    socket.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    UdpReceiver receiver(socket, coalesce);
    if (!coalesce) {
        EXPECT_FALSE(receiver.coalescing());
    }
    asio::ip::udp::socket sender(io, {asio::ip::address_v4::loopback(), 0});
    const std::vector<std::uint8_t> packets = numberedPackets(sizes);
    sendPackets(sender, socket.local_endpoint(), packets, sizes);

    std::size_t at = 0;
    std::size_t i = 0;
    while (i < sizes.size()) {
        const auto batch = receiver.readNow();
        if (batch.empty()) {
            socket.wait(asio::socket_base::wait_read);
            continue;
        }
        for (const auto& packet : batch) {
            ASSERT_LT(i, sizes.size()) << "a packet too many";
            ASSERT_EQ(packet.data.size(), sizes[i]) << "packet " << i;
            EXPECT_TRUE(std::equal(packet.data.begin(), packet.data.end(), packets.begin() + at))
                << "packet " << i;
            EXPECT_EQ(packet.sender, sender.local_endpoint()) << "packet " << i;
            at += packet.data.size();
            ++i;
        }
    }
    EXPECT_TRUE(receiver.readNow().empty()) << "a packet too many";
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, ReceivePackets,
    ::testing::Combine(::testing::Values(ArrivalCase{"One", {1200}},
                                         ArrivalCase{"EqualRun", std::vector<std::uint16_t>(64, 1452)},
                                         ArrivalCase{"RunWithShortLast", {1452, 1452, 1452, 80}},
                                         ArrivalCase{"Mixed",
                                                     {60, 1452, 1452, 40, 1452, 1460, 1460, 1200, 1460, 90}},
                                         ArrivalCase{"ManySmall", std::vector<std::uint16_t>(150, 40)}),
                       ::testing::Bool()),
    [](const auto& info) {
        return std::get<0>(info.param).name + (std::get<1>(info.param) ? "Coalesced" : "OneByOne");
    });

}  // namespace
}  // namespace tovra::engine::quic
