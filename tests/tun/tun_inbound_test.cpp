#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

    // With DNS leak blocking a query to any other resolver that enters the adapter is answered the same
    // way (the engine asks its own).
    const auto outside = udpExchange("10.200.0.2", 53, dnsQuery("outside.test"));
    ASSERT_TRUE(outside) << "no answer to a query for another resolver";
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

TEST(TunInbound, DropsIpv6ThatTheAdapterCannotCarryInsteadOfSendingItAround)
{
    TOVRA_RUN_IN_PRIVATE_NETNS();
    TunLab lab;
    // New adapters get no IPv6 here, while the machine's own link keeps it.
    PeerNetns::run({"sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"});
    const std::string url = "http://[fd00:200::2]:" + std::to_string(kHttpPort) + "/ip";
    ASSERT_EQ(lab.curl({"-6", url}).output, "fd00:200::1\n");

    RunningEngine engine(tunConfig({.routes = R"(["0.0.0.0/0","::/0"])"}));
    ASSERT_EQ(engine.error, "");
    EXPECT_NE(lab.curl({"-6", "--max-time", "2", url}).status, 0) << "IPv6 went around the adapter";
    EXPECT_EQ(lab.curl({kHttp + "/ip"}).output, "10.200.0.1\n") << "IPv4 is carried as ever";
    engine.close();
    expectNothingOfOursLeft();
    EXPECT_EQ(lab.curl({"-6", url}).output, "fd00:200::1\n");
}

TEST(TunInbound, SendsDnsOverTcpForAnyResolverToTheAdaptersOwnUnderLeakBlocking)
{
    TOVRA_RUN_IN_PRIVATE_NETNS();
    TunLab lab;
    // The adapter's resolver: a TCP listener in the peer namespace.
    const int listener = lab.peer.socketIn(AF_INET, SOCK_STREAM);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, "10.200.0.4", &at.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    RunningEngine engine(
        tunConfig({.rules = R"([{"type":"field","ip":["10.200.0.3/32"],"outboundTag":"direct"}])",
                   .adapterDns = R"(["10.200.0.4"])"}));
    ASSERT_EQ(engine.error, "");

    // A program's query over TCP to the home router's resolver, which a rule would send direct.
    const int program = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in router = at;
    ::inet_pton(AF_INET, "10.200.0.3", &router.sin_addr);
    ASSERT_EQ(::connect(program, reinterpret_cast<sockaddr*>(&router), sizeof router), 0);
    const std::string query = dnsQuery("router.test");
    const std::string framed = std::string{char(query.size() >> 8), char(query.size() & 0xff)} + query;
    ASSERT_EQ(::write(program, framed.data(), framed.size()), ssize_t(framed.size()));

    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the query did not reach the adapter's resolver";
    const int served = ::accept(listener, nullptr, nullptr);
    std::string got;
    for (char buf[512]; got.size() < framed.size();) {
        pollfd r{served, POLLIN, 0};
        const ssize_t n = ::poll(&r, 1, 5000) == 1 ? ::read(served, buf, sizeof buf) : 0;
        if (n <= 0)
            break;
        got.append(buf, std::size_t(n));
    }
    EXPECT_EQ(got, framed);
    for (const int fd : {served, program, listener})
        ::close(fd);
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
        EXPECT_FALSE(udpExchange("10.200.0.4", 9999, "ping", nullptr, 300));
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
