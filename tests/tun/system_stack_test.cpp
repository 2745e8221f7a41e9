#include <gtest/gtest.h>

#include <vector>

#include "engine/tun/system_stack.h"
#include "tests/tun/packet_builder.h"

namespace tovra::engine::netstack {
namespace {

using test::buildTcp;
using test::buildUdp;
using test::checksumsValid;
using test::endpoint;

// Collects what the stack writes into the adapter.
class FakeDevice final : public TunDevice
{
public:
    std::size_t read(std::span<std::uint8_t>) override { return 0; }
    void write(std::span<const std::uint8_t> packet) override
    {
        written.emplace_back(packet.begin(), packet.end());
    }
    void stop() override {}
    void close() override {}
    std::vector<std::vector<std::uint8_t>> written;
};

struct Datagram
{
    IpEndpoint source, destination;
    std::string payload;
};

class SystemStackTest : public testing::Test
{
protected:
    SystemStackTest()
        : stack(
              device,
              {addr("172.19.0.1"), addr("172.19.0.2"), addr("fdfe:dcba:9876::1"), addr("fdfe:dcba:9876::2")},
              [this](const IpEndpoint& s, const IpEndpoint& d, std::span<const std::uint8_t> p) {
                  datagrams.push_back({s, d, std::string(p.begin(), p.end())});
              })
    {
        stack.setListenPorts(5555, 6666);
    }
    static IpAddress addr(const char* a) { return endpoint(a, 0).address; }

    // Feeds one packet and gives what came out (or none).
    std::optional<std::vector<std::uint8_t>> pass(std::vector<std::uint8_t> packet)
    {
        device.written.clear();
        stack.handlePacket(packet);
        if (device.written.empty()) {
            return std::nullopt;
        }
        return device.written.front();
    }

    FakeDevice device;
    std::vector<Datagram> datagrams;
    SystemStack stack;
};

TEST_F(SystemStackTest, RewritesAConnectionOntoTheListenerAndBack)
{
    for (const auto& [program, server, adapter, peer, listen] :
         {std::tuple{"172.19.0.1", "93.184.216.34", "172.19.0.1", "172.19.0.2", 5555},
          std::tuple{"fdfe:dcba:9876::1", "2001:db8::80", "fdfe:dcba:9876::1", "fdfe:dcba:9876::2", 6666}}) {
        const auto app = endpoint(program, 41000);
        const auto dest = endpoint(server, 443);
        const auto syn = pass(buildTcp(app, dest, tcpflag::Syn));
        ASSERT_TRUE(syn) << program;
        ASSERT_TRUE(checksumsValid(*syn));
        const auto out = *parsePacket(*syn);
        EXPECT_EQ(out.source.address, endpoint(peer, 0).address);
        EXPECT_EQ(out.destination, endpoint(adapter, std::uint16_t(listen)));
        const auto natPort = out.source.port;

        // The listener learns where the program was going.
        const auto flow = stack.acceptedFlow(out.source);
        ASSERT_TRUE(flow);
        EXPECT_EQ(flow->source, app);
        EXPECT_EQ(flow->destination, dest);

        // The kernel's SYN-ACK goes back to the program as if from the server.
        const auto back = pass(buildTcp(endpoint(adapter, std::uint16_t(listen)), endpoint(peer, natPort),
                                        tcpflag::Syn | tcpflag::Ack));
        ASSERT_TRUE(back);
        EXPECT_TRUE(checksumsValid(*back));
        const auto in = *parsePacket(*back);
        EXPECT_EQ(in.source, dest);
        EXPECT_EQ(in.destination, app);

        // Later segments of the flow keep the same port.
        const auto data = pass(buildTcp(app, dest, tcpflag::Ack, "payload"));
        ASSERT_TRUE(data);
        EXPECT_EQ(parsePacket(*data)->source.port, natPort);
    }
}

TEST_F(SystemStackTest, DropsSegmentsOfUnknownFlows)
{
    EXPECT_FALSE(pass(buildTcp(endpoint("172.19.0.1", 41000), endpoint("1.2.3.4", 80), tcpflag::Ack, "x")))
        << "only a SYN opens a flow";
    EXPECT_FALSE(pass(buildTcp(endpoint("172.19.0.1", 5555), endpoint("172.19.0.2", 30000), tcpflag::Ack)))
        << "a reply for a port never handed out";
    EXPECT_FALSE(stack.acceptedFlow(endpoint("172.19.0.2", 30000)));
    EXPECT_FALSE(stack.acceptedFlow(endpoint("10.0.0.9", 16384)));
}

TEST_F(SystemStackTest, HandsUdpToTheHandlerAndWritesRepliesAsPackets)
{
    EXPECT_FALSE(pass(buildUdp(endpoint("172.19.0.1", 5353), endpoint("1.1.1.1", 53), "query")));
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0].source, endpoint("172.19.0.1", 5353));
    EXPECT_EQ(datagrams[0].destination, endpoint("1.1.1.1", 53));
    EXPECT_EQ(datagrams[0].payload, "query");

    const std::string answer = "answer";
    stack.sendUdp(endpoint("1.1.1.1", 53), endpoint("172.19.0.1", 5353),
                  {reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
    ASSERT_EQ(device.written.size(), 1u);
    EXPECT_TRUE(checksumsValid(device.written[0]));
    EXPECT_EQ(parsePacket(device.written[0])->source, endpoint("1.1.1.1", 53));
}

TEST_F(SystemStackTest, WaitsForTheListenerBeforeTakingConnections)
{
    stack.setListenPorts(0, 0);
    EXPECT_FALSE(pass(buildTcp(endpoint("172.19.0.1", 41000), endpoint("1.2.3.4", 80), tcpflag::Syn)));
}

}  // namespace
}  // namespace tovra::engine::netstack
