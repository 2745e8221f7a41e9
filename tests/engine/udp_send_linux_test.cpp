#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/quic/udp_send.h"
#include "tests/engine/numbered_packets.h"

namespace tovra::engine::quic {
namespace {

struct BatchCase
{
    std::string name;
    std::vector<std::uint16_t> sizes;
};

void PrintTo(const BatchCase& c, std::ostream* os)
{
    *os << c.name;
}

class SendPackets : public ::testing::TestWithParam<BatchCase>
{
};

// Runs of one size go out as one offloaded send, the rest one by one: every packet must arrive as
// the datagram it was, in order, whatever way it took.
TEST_P(SendPackets, EveryPacketArrivesAsItsOwnDatagram)
{
    const auto& sizes = GetParam().sizes;
    asio::io_context io;
    asio::ip::udp::socket receiver(io, {asio::ip::address_v4::loopback(), 0});
    receiver.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    asio::ip::udp::socket sender(io, {asio::ip::address_v4::loopback(), 0});
    const std::vector<std::uint8_t> packets = numberedPackets(sizes);
    sendPackets(sender, receiver.local_endpoint(), packets, sizes);

    std::size_t at = 0;
    std::vector<std::uint8_t> buffer(65536);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::size_t n = receiver.receive(asio::buffer(buffer));
        ASSERT_EQ(n, sizes[i]) << "packet " << i;
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + n, packets.begin() + at)) << "packet " << i;
        at += n;
    }
    receiver.non_blocking(true);
    error_code ec;
    receiver.receive(asio::buffer(buffer), 0, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "a packet too many";
}

INSTANTIATE_TEST_SUITE_P(
    Batches, SendPackets,
    ::testing::Values(BatchCase{"One", {1200}}, BatchCase{"EqualRun", std::vector<std::uint16_t>(32, 1452)},
                      BatchCase{"RunWithShortLast", {1452, 1452, 1452, 80}},
                      BatchCase{"Mixed", {60, 1452, 1452, 40, 1452, 1460, 1460, 1200, 1460, 90}},
                      BatchCase{"GrowingSizes", {100, 200, 300, 400}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tovra::engine::quic
