// UDP through the outbounds that carry it, to a loopback echo server behind real proxy servers.

#include <gtest/gtest.h>

#include "tests/protocols/engine_client.h"
#include "tests/protocols/interop_outbounds.h"

namespace tovra::engine::test {
namespace {

struct UdpCase
{
    std::string name;
    std::function<json(const Peers&)> outbound;
};

void PrintTo(const UdpCase& c, std::ostream* os)
{
    *os << c.name;
}

class UdpInterop : public tovra::test::WithPeers<::testing::TestWithParam<UdpCase>>
{
};

TEST_P(UdpInterop, DatagramsComeBackWhole)
{
    EngineWith engine(GetParam().outbound(*peers));
    ASSERT_EQ(engine.error, "");
    // Small enough for every server's UDP buffer (ss-server drops datagrams above its MTU setting).
    const std::vector<std::string> datagrams = {"ping", randomText(1000, 1), randomText(700, 2)};
    std::string error;
    const auto back = runTask(
        udpEcho(engine.instance(), peers->udpEcho.port(), datagrams, std::chrono::seconds(10), error));
    EXPECT_EQ(error, "");
    ASSERT_EQ(back.size(), datagrams.size());
    for (std::size_t i = 0; i < back.size(); ++i)
        EXPECT_TRUE(back[i] == datagrams[i])
            << i << ": " << back[i].size() << " bytes: " << back[i].substr(0, 40);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, UdpInterop,
    ::testing::Values(
        UdpCase{"SsServerAes256Gcm",
                [](const Peers& p) {
                    return shadowsocks(p.ssPorts.at("aes-256-gcm"), "aes-256-gcm", tovra::test::kSsPassword);
                }},
        UdpCase{"V2rayShadowsocksAes128Gcm",
                [](const Peers& p) {
                    return shadowsocks(p.v2rayPorts.at("in-ss-aes128"), "aes-128-gcm", "ss-pass-1");
                }},
        UdpCase{"TrojanGfwTls",
                [](const Peers& p) { return trojan(p.trojanPort, tovra::test::kTrojanPassword, tcpTls(p)); }},
        UdpCase{"V2rayVlessTcpTls",
                [](const Peers& p) {
                    return vless(p.v2rayPorts.at("in-vless-tls"), tovra::test::kVlessId, tcpTls(p));
                }},
        UdpCase{"V2rayVmessTcp",
                [](const Peers& p) {
                    return vmess(p.v2rayPorts.at("in-vmess-tcp"), tovra::test::kVmessId, "aes-128-gcm",
                                 {{"network", "tcp"}});
                }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tovra::engine::test
