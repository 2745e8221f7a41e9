#include <gtest/gtest.h>

#include "engine/tun/nat_table.h"
#include "tests/tun/packet_builder.h"

namespace tovra::engine::netstack {
namespace {

using namespace std::chrono_literals;
using test::endpoint;

Flow flow(std::uint16_t sourcePort, const char* to = "93.184.216.34")
{
    return {endpoint("172.19.0.1", sourcePort), endpoint(to, 443)};
}

TEST(NatTable, GivesEachFlowItsOwnPortAndMapsItBack)
{
    NatTable nat(20000, 4, 60s, 5s);
    const auto t = NatTable::Clock::now();
    const auto a = nat.findOrAdd(flow(1000), t), b = nat.findOrAdd(flow(1001), t);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(nat.findOrAdd(flow(1000), t), a);
    EXPECT_EQ(nat.find(flow(1001), t), b);
    EXPECT_EQ(nat.flowOf(*a, t), flow(1000));
    EXPECT_EQ(nat.flowOf(*b, t), flow(1001));
    EXPECT_FALSE(nat.find(flow(1002), t));
    EXPECT_FALSE(nat.flowOf(19999, t));
    EXPECT_FALSE(nat.flowOf(20004, t));
    EXPECT_FALSE(nat.flowOf(20003, t));  // in range, not handed out
}

TEST(NatTable, IsBoundedAndReusesOnlyIdlePorts)
{
    NatTable nat(20000, 2, 60s, 5s);
    const auto t = NatTable::Clock::now();
    ASSERT_TRUE(nat.findOrAdd(flow(1), t));
    ASSERT_TRUE(nat.findOrAdd(flow(2), t + 30s));
    EXPECT_FALSE(nat.findOrAdd(flow(3), t + 40s)) << "full: no port may be taken from a live flow";
    const auto reused = nat.findOrAdd(flow(3), t + 61s);  // flow 1 has been idle for 61 s
    ASSERT_TRUE(reused);
    EXPECT_EQ(nat.flowOf(*reused, t + 61s), flow(3));
    EXPECT_FALSE(nat.find(flow(1), t + 61s));
    EXPECT_TRUE(nat.find(flow(2), t + 61s));
    EXPECT_EQ(nat.size(), 2u);
}

TEST(NatTable, TrafficKeepsAFlowAlive)
{
    NatTable nat(20000, 1, 60s, 5s);
    const auto t = NatTable::Clock::now();
    const auto port = nat.findOrAdd(flow(1), t);
    nat.flowOf(*port, t + 50s);  // a reply refreshes it
    EXPECT_FALSE(nat.findOrAdd(flow(2), t + 100s));
    EXPECT_TRUE(nat.findOrAdd(flow(2), t + 111s));
}

TEST(NatTable, EndedFlowsLingerBrieflyThenFreeTheirPort)
{
    NatTable nat(20000, 2, 60s, 5s);
    const auto t = NatTable::Clock::now();
    const auto closed = *nat.findOrAdd(flow(1), t);
    const auto reset = *nat.findOrAdd(flow(2), t);
    nat.noteFin(closed, 0, t);
    EXPECT_FALSE(nat.findOrAdd(flow(3), t + 10s)) << "one FIN is a half-close, not the end";
    nat.noteFin(closed, 1, t + 10s);
    nat.noteReset(reset, t + 10s);
    EXPECT_TRUE(nat.flowOf(closed, t + 12s)) << "last ACKs still find their way";
    EXPECT_TRUE(nat.findOrAdd(flow(3), t + 18s));
    EXPECT_TRUE(nat.findOrAdd(flow(4), t + 18s));
}

TEST(NatTable, HandsPortsOutRoundRobin)
{
    NatTable nat(20000, 3, 60s, 1s);
    const auto t = NatTable::Clock::now();
    const auto first = *nat.findOrAdd(flow(1), t);
    nat.noteReset(first, t);
    // The freed port is taken last, after the never-used ones.
    EXPECT_NE(*nat.findOrAdd(flow(2), t + 2s), first);
    EXPECT_NE(*nat.findOrAdd(flow(3), t + 2s), first);
    EXPECT_EQ(*nat.findOrAdd(flow(4), t + 2s), first);
}

}  // namespace
}  // namespace tovra::engine::netstack
