// A tunnel of each proxy protocol, started and used through the host's line protocol: a fetch of a page
// from nginx through the real server of that protocol. Run against the Windows host under Wine, this is
// what shows that the engine's protocols, ciphers, TLS and HTTP/2 transports work there.

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/host_process.h"
#include "tests/protocols/interop_outbounds.h"
#include "tests/protocols/peers.h"
#include "tests/protocols/xray_h2_server.h"

namespace {

using nlohmann::json;
using tovra::test::Peers;
namespace outbounds = tovra::engine::test;

struct Protocol
{
    std::string name;
    std::function<json(const Peers&)> outbound;
};

// A VLESS outbound to an inbound of the Xray server with gRPC and xhttp; null where that server is missing.
json viaXray(const Peers& p, const std::string& inbound, json stream, bool secured)
{
    const auto* xray = tovra::test::XrayH2Server::get(p);
    if (!xray)
        return nullptr;
    if (secured) {
        stream["security"] = "tls";
        stream["tlsSettings"] = outbounds::tlsSettings(p);
    }
    return outbounds::vless(xray->ports.at(inbound), tovra::test::kXrayUserId, stream);
}

json xhttp(const std::string& mode)
{
    return {{"network", "xhttp"}, {"xhttpSettings", {{"path", "/xh"}, {"mode", mode}}}};
}

void PrintTo(const Protocol& p, std::ostream* os)
{
    *os << p.name;
}

class TunnelProtocols : public tovra::test::WithPeers<::testing::TestWithParam<Protocol>>
{
};

TEST_P(TunnelProtocols, FetchThroughTheServerGetsThePage)
{
    const json outbound = GetParam().outbound(*peers);
    if (outbound.is_null())
        GTEST_SKIP() << tovra::test::kNoXrayServer;
    const json config = {{"log", {{"loglevel", "warning"}}}, {"outbounds", json::array({outbound})}};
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
    ::testing::Values(
        Protocol{"ShadowsocksAes256Gcm",
                 [](const Peers& p) {
                     return outbounds::shadowsocks(p.ssPorts.at("aes-256-gcm"), "aes-256-gcm",
                                                   tovra::test::kSsPassword);
                 }},
        Protocol{"ShadowsocksXChaCha20",
                 [](const Peers& p) {
                     return outbounds::shadowsocks(p.ssPorts.at("xchacha20-ietf-poly1305"),
                                                   "xchacha20-ietf-poly1305", tovra::test::kSsPassword);
                 }},
        Protocol{"VmessTcp",
                 [](const Peers& p) {
                     return outbounds::vmess(p.v2rayPorts.at("in-vmess-tcp"), tovra::test::kVmessId,
                                             "aes-128-gcm", {{"network", "tcp"}});
                 }},
        Protocol{"VlessWsTls",
                 [](const Peers& p) {
                     return outbounds::vless(p.v2rayPorts.at("in-vless-ws-tls"), tovra::test::kVlessId,
                                             outbounds::ws("/vlwss", true, p));
                 }},
        Protocol{"TrojanTls",
                 [](const Peers& p) {
                     return outbounds::trojan(p.trojanPort, tovra::test::kTrojanPassword,
                                              outbounds::tcpTls(p));
                 }},
        Protocol{"VlessGrpcTls",
                 [](const Peers& p) {
                     return viaXray(p, "vless-grpc",
                                    {{"network", "grpc"}, {"grpcSettings", {{"serviceName", "tunsvc"}}}},
                                    true);
                 }},
        Protocol{"VlessXhttpStreamOneTls",
                 [](const Peers& p) { return viaXray(p, "vless-xhttp", xhttp("stream-one"), true); }},
        Protocol{"VlessXhttpPacketUpOverHttp1",
                 [](const Peers& p) { return viaXray(p, "vless-xhttp-plain", xhttp("packet-up"), false); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
