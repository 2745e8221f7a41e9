#include <gtest/gtest.h>

#include <algorithm>

#include "tests/tun/ss_peer.h"

namespace tovra::test {
namespace {

const std::string kPort = std::to_string(kHttpPort);
const std::string kTlsPort = std::to_string(kHttpsPort);

// The machine's traffic through the adapter to a real shadowsocks server: the sites see the server's
// address, names resolve through the tunnel, a "direct" rule skips the server, DNS that goes around the
// adapter is dropped, and closing leaves nothing behind.
TEST(TunPeer, CarriesTheMachinesTrafficThroughAShadowsocksServer)
{
    TOVRA_RUN_IN_PRIVATE_NETNS();
    if (!ShadowsocksPeer::installed()) {
        GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
    }
    TunLab lab;
    ShadowsocksPeer ss(lab, "chacha20-ietf-poly1305");
    ASSERT_TRUE(ss.ready()) << ss.log();
    ASSERT_TRUE(udpExchange("10.200.0.2", 53, dnsQuery("outside.test"), "veth0")) << "the responder is up";

    // Only "dns" leak blocking: what it drops is told apart from what "misconfigtun" would.
    RunningEngine engine(
        tunConfig({.rules = R"([{"type":"field","domain":["domain:direct.test"],"outboundTag":"direct"},
{"type":"field","ip":["10.200.0.3/32"],"port":"53","outboundTag":"direct"}])",
                   .proxy = ss.outbound(),
                   .blockLeak = R"(["dns"])"}));
    ASSERT_EQ(engine.error, "");
    lab.useResolver("1.1.1.1");  // the adapter's DNS address
    const std::size_t queriesBefore = lab.dnsClients().size();

    // A name no hosts file knows: curl asks the adapter's DNS, the engine asks the outside resolver
    // through the server, and the site sees the server's address.
    auto r = lab.curl({"http://site.test:" + kPort + "/ip"});
    EXPECT_EQ(r.output, std::string(kSsDialsFrom) + "\n") << r.output;
    r = lab.curl({"http://site.test:" + kPort + "/hello.txt"});
    EXPECT_EQ(r.output, "hello through the tunnel\n");

    // HTTPS, the certificate checked against the name, carried by the server too.
    r = lab.curl({"--cacert", lab.pki.caCert.string(), "https://peer.test:" + kTlsPort + "/ip"});
    EXPECT_EQ(r.output, std::string(kSsDialsFrom) + "\n") << r.output;

    // A query to the adapter's DNS address is answered by the engine, from the outside resolver asked
    // through the server's UDP relay. (The server's own lookups of the sniffed names come from its
    // resolver's address; none may come from the machine.)
    const auto answer = udpExchange("1.1.1.1", 53, dnsQuery("other.test"));
    ASSERT_TRUE(answer) << "no DNS answer through the tunnel";
    EXPECT_EQ(firstAddressOf(*answer), "10.200.0.2");
    auto clients = lab.dnsClients();
    clients.erase(clients.begin(), clients.begin() + std::ptrdiff_t(queriesBefore));
    EXPECT_NE(std::count(clients.begin(), clients.end(), kSsDialsFrom), 0);
    EXPECT_EQ(std::count(clients.begin(), clients.end(), "10.200.0.1"), 0)
        << "a query went around the server";

    // A query to an outside resolver through the adapter is answered by the engine too, which asks
    // through the server's UDP relay.
    EXPECT_TRUE(udpExchange("10.200.0.2", 53, dnsQuery("outside.test")));
    EXPECT_EQ(lab.dnsClients().back(), kSsDialsFrom);
    // So is one to a resolver that a rule sends direct (the home router's, on the machine's subnet).
    EXPECT_TRUE(udpExchange("10.200.0.3", 53, dnsQuery("router.test")));
    EXPECT_EQ(lab.dnsClients().back(), kSsDialsFrom) << "the query went out direct";

    // The "direct" rule (by the sniffed Host header) skips the server: the site sees the machine.
    r = lab.curl(
        {"--resolve", "direct.test:" + kPort + ":10.200.0.2", "http://direct.test:" + kPort + "/ip"});
    EXPECT_EQ(r.output, "10.200.0.1\n") << r.output;

    // DNS around the adapter is dropped; other traffic around it is not ours to stop without
    // "misconfigtun".
    EXPECT_FALSE(udpExchange("10.200.0.2", 53, dnsQuery("outside.test"), "veth0", 500));
    EXPECT_EQ(lab.curl({"--interface", "veth0", "http://10.200.0.2:" + kPort + "/ip"}).output,
              "10.200.0.1\n");

    // The server's own record: what it dialled, and that the direct site is not among it.
    const std::string log = ss.log();
    EXPECT_NE(log.find("connect to site.test:" + kPort), std::string::npos) << log;
    EXPECT_NE(log.find("connect to peer.test:" + kTlsPort), std::string::npos) << log;
    EXPECT_EQ(log.find("direct.test"), std::string::npos) << log;

    engine.close();
    expectNothingOfOursLeft();
    lab.useResolver("127.0.0.1");
    EXPECT_EQ(lab.curl({"http://10.200.0.2:" + kPort + "/ip"}).output, "10.200.0.1\n");
    EXPECT_TRUE(udpExchange("10.200.0.2", 53, dnsQuery("outside.test"), "veth0"));
}

}  // namespace
}  // namespace tovra::test
