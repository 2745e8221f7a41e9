// A tunnel of each proxy protocol, started and used through the host's line protocol: a fetch of a page
// from nginx through the real server of that protocol. Run against the Windows host under Wine, this is
// what shows that the engine's protocols, ciphers and TLS work there.

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/host_process.h"
#include "tests/protocols/interop_outbounds.h"
#include "tests/protocols/peers.h"

namespace {

using nlohmann::json;
using tovra::test::Peers;
namespace outbounds = tovra::engine::test;

struct Protocol
{
    std::string name;
    std::function<json(const Peers&)> outbound;
};

void PrintTo(const Protocol& p, std::ostream* os)
{
    *os << p.name;
}

class TunnelProtocols : public tovra::test::WithPeers<::testing::TestWithParam<Protocol>>
{
};

TEST_P(TunnelProtocols, FetchThroughTheServerGetsThePage)
{
    const json config = {{"log", {{"loglevel", "warning"}}},
                         {"outbounds", json::array({GetParam().outbound(*peers)})}};
    tovra::test::HostProcess host;
    ASSERT_EQ(host.ask(tovra::test::startLine(1, config.dump())), R"({"id":1,"ok":true})");
    const json fetch = {{"id", 2},
                        {"cmd", "fetch"},
                        {"url", "http://127.0.0.1:" + std::to_string(peers->httpPort) + "/index.txt"},
                        {"headers", ""},
                        {"timeout", 10000}};
    const auto reply = json::parse(host.ask(fetch.dump()));
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
    const auto result = json::parse(reply.value("result", std::string("{}")));
    EXPECT_EQ(result.value("status", 0), 200) << result.dump();
    EXPECT_EQ(result.value("body", ""), "hello through the proxy\n");
}

INSTANTIATE_TEST_SUITE_P(
    Peers, TunnelProtocols,
    ::testing::Values(Protocol{"ShadowsocksAes256Gcm",
                               [](const Peers& p) {
                                   return outbounds::shadowsocks(p.ssPorts.at("aes-256-gcm"), "aes-256-gcm",
                                                                 tovra::test::kSsPassword);
                               }},
                      Protocol{"ShadowsocksXChaCha20",
                               [](const Peers& p) {
                                   return outbounds::shadowsocks(p.ssPorts.at("xchacha20-ietf-poly1305"),
                                                                 "xchacha20-ietf-poly1305",
                                                                 tovra::test::kSsPassword);
                               }},
                      Protocol{"VmessTcp",
                               [](const Peers& p) {
                                   return outbounds::vmess(p.v2rayPorts.at("in-vmess-tcp"),
                                                           tovra::test::kVmessId, "aes-128-gcm",
                                                           {{"network", "tcp"}});
                               }},
                      Protocol{"VlessWsTls",
                               [](const Peers& p) {
                                   return outbounds::vless(p.v2rayPorts.at("in-vless-ws-tls"),
                                                           tovra::test::kVlessId,
                                                           outbounds::ws("/vlwss", true, p));
                               }},
                      Protocol{"TrojanTls",
                               [](const Peers& p) {
                                   return outbounds::trojan(p.trojanPort, tovra::test::kTrojanPassword,
                                                            outbounds::tcpTls(p));
                               }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
