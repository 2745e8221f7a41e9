#include <gtest/gtest.h>

#include "tests/tun/tun_lab.h"

namespace tovra::test {
namespace {

const std::string kHello = "hello through the tunnel\n";
const std::string kHttp = "http://10.200.0.2:" + std::to_string(kHttpPort);

TEST(TunInbound, CarriesTheMachinesTrafficThroughTheEngineAndLeavesNothingBehind)
{
    TOVRA_RUN_IN_PRIVATE_NETNS();
    TunLab lab;
    // Before the tunnel: a DNS query that skips the routing table (bound to the interface) is answered.
    ASSERT_TRUE(udpExchange("10.200.0.2", 53, dnsQuery("outside.test"), "veth0"));

    RunningEngine engine(
        tunConfig({.rules = R"([{"type":"field","domain":["domain:blocked.test"],"outboundTag":"block"}])"}));
    ASSERT_EQ(engine.error, "");
    EXPECT_NE(runProgram({"ip", "route", "get", "10.200.0.2"}).output.find("dev Tovra"), std::string::npos)
        << "the default route must lead into the adapter";

    // Plain HTTP by address: the engine dialled it (the server sees the machine's own address).
    auto r = lab.curl({kHttp + "/hello.txt"});
    EXPECT_EQ(r.output, kHello);
    EXPECT_EQ(lab.curl({kHttp + "/ip"}).output, "10.200.0.1\n");

    // HTTPS with a name: TLS end to end, the certificate checked against the name.
    r = lab.curl({"--cacert", lab.pki.caCert.string(), "--resolve",
                  "peer.test:" + std::to_string(kHttpsPort) + ":10.200.0.2",
                  "https://peer.test:" + std::to_string(kHttpsPort) + "/hello.txt"});
    EXPECT_EQ(r.output, kHello);

    // A name resolved through the tunnel: the query to the adapter's DNS address is answered by the engine.
    const auto answer = udpExchange("1.1.1.1", 53, dnsQuery("web.test"));
    ASSERT_TRUE(answer) << "no DNS answer through the tunnel";
    EXPECT_EQ(firstAddressOf(*answer), "10.200.0.2");

    // Other datagrams travel as UDP flows: a query to an outside resolver through the tunnel is carried.
    const auto outside = udpExchange("10.200.0.2", 53, dnsQuery("outside.test"));
    ASSERT_TRUE(outside) << "no answer over a UDP flow";
    EXPECT_EQ(firstAddressOf(*outside), "10.200.0.2");

    // The "block" rule matches the name sniffed from the Host header, though curl connects by address.
    r = lab.curl({"--resolve", "blocked.test:" + std::to_string(kHttpPort) + ":10.200.0.2",
                  "http://blocked.test:" + std::to_string(kHttpPort) + "/hello.txt"});
    EXPECT_NE(r.status, 0) << r.output;

    // Leak blocking: DNS and other traffic that tries to go around the adapter is dropped.
    EXPECT_FALSE(udpExchange("10.200.0.2", 53, dnsQuery("outside.test"), "veth0", 500));
    r = lab.curl({"--interface", "veth0", "--max-time", "2", kHttp + "/hello.txt"});
    EXPECT_NE(r.status, 0) << r.output;

    engine.close();
    expectNothingOfOursLeft();
    // The machine's own routing works again as before.
    EXPECT_EQ(lab.curl({kHttp + "/ip"}).output, "10.200.0.1\n");
    EXPECT_TRUE(udpExchange("10.200.0.2", 53, dnsQuery("outside.test"), "veth0"));
}

TEST(TunInbound, CarriesIpv6ThroughTheAdaptersOwnPrivateBlock)
{
    TOVRA_RUN_IN_PRIVATE_NETNS();
    TunLab lab;
    RunningEngine engine(tunConfig({.routes = R"(["0.0.0.0/0","::/0"])"}));
    ASSERT_EQ(engine.error, "");
    EXPECT_NE(runProgram({"ip", "-6", "route", "get", "fd00:200::2"}).output.find("dev Tovra"),
              std::string::npos);
    const std::string url = "http://[fd00:200::2]:" + std::to_string(kHttpPort);
    EXPECT_EQ(lab.curl({"-6", url + "/hello.txt"}).output, kHello);
    EXPECT_EQ(lab.curl({"-6", url + "/ip"}).output, "fd00:200::1\n") << "dialled by the engine itself";
    engine.close();
    expectNothingOfOursLeft();
}

TEST(TunInbound, SendsMatchedTrafficDirectAndTheRestToTheProxy)
{
    TOVRA_RUN_IN_PRIVATE_NETNS();
    TunLab lab;
    // The "proxy" drops everything here, so only what a "direct" rule picks gets through.
    RunningEngine engine(
        tunConfig({.rules = R"([{"type":"field","ip":["10.200.0.2/32"],"port":"53","outboundTag":"direct"},
{"type":"field","domain":["domain:web.test","full:peer.test"],"outboundTag":"direct"},
{"type":"field","ip":["10.200.0.3/32"],"outboundTag":"direct"}])",
                   .proxy = R"({"tag":"proxy","protocol":"blackhole"})"}));
    ASSERT_EQ(engine.error, "");
    const std::string port = std::to_string(kHttpPort);
    EXPECT_EQ(
        lab.curl({"--resolve", "web.test:" + port + ":10.200.0.2", "http://web.test:" + port + "/hello.txt"})
            .output,
        kHello);
    EXPECT_EQ(lab.curl({"--cacert", lab.pki.caCert.string(), "--resolve",
                        "peer.test:" + std::to_string(kHttpsPort) + ":10.200.0.2",
                        "https://peer.test:" + std::to_string(kHttpsPort) + "/hello.txt"})
                  .output,
              kHello)
        << "the TLS server name decides";
    EXPECT_EQ(lab.curl({"http://10.200.0.3:" + port + "/hello.txt"}).output, kHello) << "an IP rule";
    EXPECT_NE(lab.curl({"--max-time", "3", kHttp + "/hello.txt"}).status, 0) << "no rule: the proxy";
    // A refused UDP flow stays refused for its datagrams that follow.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(udpExchange("10.200.0.4", 53, dnsQuery("outside.test"), nullptr, 300));
    }
    // A program whose socket is connected learns at once that its flow is refused (a browser's QUIC then
    // falls back to TCP), for its first datagram and for those that follow.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(connectedUdpError("10.200.0.5", 443), ECONNREFUSED) << i;
    }
}

TEST(TunInbound, MatchesProcessRulesByTheProgramBehindTheConnection)
{
    TOVRA_RUN_IN_PRIVATE_NETNS();
    TunLab lab;
    RunningEngine engine(
        tunConfig({.rules = R"([{"type":"field","process":["curl"],"outboundTag":"direct"}])",
                   .proxy = R"({"tag":"proxy","protocol":"blackhole"})"}));
    ASSERT_EQ(engine.error, "");
    EXPECT_EQ(lab.curl({kHttp + "/hello.txt"}).output, kHello);
    // The same request from another program (wget is not always there: a shell's /dev/tcp does it).
    const auto other =
        runProgram({"bash", "-c",
                    "exec 3<>/dev/tcp/10.200.0.2/" + std::to_string(kHttpPort) +
                        " && printf 'GET /hello.txt HTTP/1.0\\r\\n\\r\\n' >&3 && timeout 3 cat <&3"});
    EXPECT_EQ(other.output.find("hello"), std::string::npos) << other.output;
}

}  // namespace
}  // namespace tovra::test
