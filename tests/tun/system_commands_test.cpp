#include <gtest/gtest.h>

#include "engine/tun/system_commands.h"

namespace tovra::engine::netstack {
namespace {

TunSettings settings()
{
    TunSettings s;
    s.name = "Tovra";
    s.mtu = 1500;
    s.gateway4 = *IpPrefix::parse("172.19.0.1/30");
    s.gateway6 = *IpPrefix::parse("fdfe:dcba:9876::1/126");
    s.routes = {*IpPrefix::parse("0.0.0.0/0"), *IpPrefix::parse("::/0")};
    return s;
}

std::string join(const std::vector<Argv>& commands)
{
    std::string out;
    for (const auto& argv : commands) {
        for (const auto& a : argv) {
            out += a + " ";
        }
        out += "\n";
    }
    return out;
}

TEST(SystemCommands, SetUpTheAdapterAndPolicyRouting)
{
    EXPECT_EQ(join(linkSetupCommands(settings())), "ip -4 addr add 172.19.0.1/30 dev Tovra \n"
                                                   "ip -6 addr add fdfe:dcba:9876::1/126 dev Tovra nodad \n"
                                                   "ip link set dev Tovra mtu 1500 up \n");
    EXPECT_EQ(join(routeSetupCommands(settings(), true)),
              "ip -4 route replace 0.0.0.0/0 dev Tovra table 29792 \n"
              "ip -6 route replace ::/0 dev Tovra table 29792 \n"
              "ip -4 rule add pref 29792 not fwmark 29792 table 29792 \n"
              "ip -6 rule add pref 29792 not fwmark 29792 table 29792 \n");
    EXPECT_EQ(join(routeCleanupCommands()), "ip -4 rule del pref 29792 \nip -4 route flush table 29792 \n"
                                            "ip -6 rule del pref 29792 \nip -6 route flush table 29792 \n");
    EXPECT_EQ(join(ruleListCommands()), "ip -4 rule show pref 29792 \nip -6 rule show pref 29792 \n");
}

TEST(SystemCommands, RoutesOnlyTheFamiliesAskedThatTheAdapterCarries)
{
    const std::string ipv4Only = "ip -4 route replace 0.0.0.0/0 dev Tovra table 29792 \n"
                                 "ip -4 rule add pref 29792 not fwmark 29792 table 29792 \n";
    // An adapter without its IPv6 address takes no IPv6 route; the leak blocking still drops IPv6.
    auto s = settings();
    EXPECT_EQ(join(routeSetupCommands(s, false)), ipv4Only);
    s.blockMisconfiguredLeak = true;
    EXPECT_NE(nftRuleset(s).find("ip6 daddr ::/0 drop"), std::string::npos);
    s.routes = {*IpPrefix::parse("0.0.0.0/0")};
    EXPECT_EQ(join(routeSetupCommands(s, true)), ipv4Only);
    s.routes.clear();
    EXPECT_TRUE(routeSetupCommands(s, true).empty());
}

TEST(NftRuleset, BlocksDnsAndMisroutedTrafficOutsideTheAdapter)
{
    auto s = settings();
    EXPECT_EQ(nftRuleset(s), "") << "no leak blocking asked, no table";
    s.blockDnsLeak = true;
    s.blockMisconfiguredLeak = true;
    EXPECT_EQ(nftRuleset(s),
              "table inet tovra {\n"
              "  chain output {\n"
              "    type filter hook output priority 0; policy accept;\n"
              "    meta mark 29792 accept\n"
              "    oifname \"lo\" accept\n"
              "    oifname \"Tovra\" accept\n"
              "    udp dport 53 drop\n"
              "    tcp dport 53 drop\n"
              "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
              "    udp sport 68 udp dport 67 accept\n"
              "    udp sport 546 udp dport 547 accept\n"
              "    ip daddr 0.0.0.0/0 drop\n"
              "    ip6 daddr ::/0 drop\n"
              "  }\n}\n");
}

TEST(IpPrefix, ParsesAddressesWithAndWithoutLength)
{
    EXPECT_EQ(IpPrefix::parse("172.19.0.1/30")->toString(), "172.19.0.1/30");
    EXPECT_EQ(IpPrefix::parse("10.0.0.1")->toString(), "10.0.0.1/32");
    EXPECT_EQ(IpPrefix::parse("::/0")->toString(), "::/0");
    for (const char* bad : {"172.19.0.1/33", "::/129", "1.2.3.4/", "1.2.3.4/x", "host/24", "1.2.3.4/0024"}) {
        EXPECT_FALSE(IpPrefix::parse(bad)) << bad;
    }
    EXPECT_EQ(peerAddress(*IpPrefix::parse("172.19.0.1/30")).toAsio().to_string(), "172.19.0.2");
    EXPECT_EQ(peerAddress(*IpPrefix::parse("172.19.0.2/30")).toAsio().to_string(), "172.19.0.1");
    EXPECT_EQ(peerAddress(*IpPrefix::parse("10.0.0.255/16")).toAsio().to_string(), "10.0.1.0");
    EXPECT_EQ(peerAddress(*IpPrefix::parse("fdfe::1/126")).toAsio().to_string(), "fdfe::2");
}

}  // namespace
}  // namespace tovra::engine::netstack
