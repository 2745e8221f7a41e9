// The engine's outbounds against real servers on loopback: an HTTP GET of a 64 MiB file with its
// checksum, a 2 MiB echo both ways at once, and wrong credentials refused.

#include <gtest/gtest.h>

#include "tests/protocols/engine_client.h"
#include "tests/protocols/interop_outbounds.h"
#include "tests/protocols/peers.h"

namespace tovra::engine::test {
namespace {

using tovra::test::Peers;

struct Case
{
    std::string name;
    std::function<json(const Peers&)> outbound;
    std::function<json(const Peers&)> wrongCredentials;  // null: covered by another case of the protocol
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kWrongVmess = "00000000-1111-2222-3333-444444444444";

std::vector<Case> cases()
{
    return {
        {"SsServerAes256Gcm",
         [](const Peers& p) {
             return shadowsocks(p.ssPorts.at("aes-256-gcm"), "aes-256-gcm", tovra::test::kSsPassword);
         },
         [](const Peers& p) { return shadowsocks(p.ssPorts.at("aes-256-gcm"), "aes-256-gcm", "wrong"); }},
        {"SsServerChaCha20",
         [](const Peers& p) {
             return shadowsocks(p.ssPorts.at("chacha20-ietf-poly1305"), "chacha20-ietf-poly1305",
                                tovra::test::kSsPassword);
         },
         nullptr},
        {"V2rayShadowsocksAes128Gcm",
         [](const Peers& p) {
             return shadowsocks(p.v2rayPorts.at("in-ss-aes128"), "aes-128-gcm", "ss-pass-1");
         },
         [](const Peers& p) {
             return shadowsocks(p.v2rayPorts.at("in-ss-aes128"), "aes-128-gcm", "ss-pass-2");
         }},
        {"TrojanGfwTls",
         [](const Peers& p) { return trojan(p.trojanPort, tovra::test::kTrojanPassword, tcpTls(p)); },
         [](const Peers& p) { return trojan(p.trojanPort, "wrong-pass", tcpTls(p)); }},
        {"TrojanGfwTlsFragmentedHelloFirefox",
         [](const Peers& p) {
             json s = tcpTls(p, {{"fingerprint", "firefox"}});
             s["finalmask"] = kFragment;
             return trojan(p.trojanPort, tovra::test::kTrojanPassword, s);
         },
         nullptr},
        {"V2rayTrojanTls",
         [](const Peers& p) {
             return trojan(p.v2rayPorts.at("in-trojan-tls"), tovra::test::kTrojanPassword, tcpTls(p));
         },
         [](const Peers& p) { return trojan(p.v2rayPorts.at("in-trojan-tls"), "wrong-pass", tcpTls(p)); }},
        {"V2rayTrojanWsTls",
         [](const Peers& p) {
             return trojan(p.v2rayPorts.at("in-trojan-ws-tls"), tovra::test::kTrojanPassword,
                           ws("/trws", true, p));
         },
         nullptr},
        {"V2rayVmessTcpAes128Gcm",
         [](const Peers& p) {
             return vmess(p.v2rayPorts.at("in-vmess-tcp"), tovra::test::kVmessId, "aes-128-gcm",
                          {{"network", "tcp"}});
         },
         [](const Peers& p) {
             return vmess(p.v2rayPorts.at("in-vmess-tcp"), kWrongVmess, "aes-128-gcm", {{"network", "tcp"}});
         }},
        {"V2rayVmessTcpChaCha20",
         [](const Peers& p) {
             return vmess(p.v2rayPorts.at("in-vmess-tcp"), tovra::test::kVmessId, "chacha20-poly1305",
                          {{"network", "tcp"}});
         },
         nullptr},
        {"V2rayVmessTcpAuto",
         [](const Peers& p) {
             return vmess(p.v2rayPorts.at("in-vmess-tcp"), tovra::test::kVmessId, "auto",
                          {{"network", "tcp"}});
         },
         nullptr},
        {"V2rayVmessTcpNone",
         [](const Peers& p) {
             return vmess(p.v2rayPorts.at("in-vmess-tcp"), tovra::test::kVmessId, "none",
                          {{"network", "tcp"}});
         },
         nullptr},
        {"V2rayVmessTcpZero",
         [](const Peers& p) {
             return vmess(p.v2rayPorts.at("in-vmess-tcp"), tovra::test::kVmessId, "zero",
                          {{"network", "tcp"}});
         },
         nullptr},
        {"V2rayVmessTcpHttpHeader",
         [](const Peers& p) {
             json s = {{"network", "tcp"},
                       {"tcpSettings",
                        {{"header",
                          {{"type", "http"},
                           {"request", {{"path", {"/"}}, {"headers", {{"Host", {"peer.test"}}}}}}}}}}};
             return vmess(p.v2rayPorts.at("in-vmess-tcp-http"), tovra::test::kVmessId, "aes-128-gcm", s);
         },
         nullptr},
        {"V2rayVmessWs",
         [](const Peers& p) {
             return vmess(p.v2rayPorts.at("in-vmess-ws"), tovra::test::kVmessId, "chacha20-poly1305",
                          ws("/vmws", false, p));
         },
         nullptr},
        {"V2rayVmessTls",
         [](const Peers& p) {
             return vmess(p.v2rayPorts.at("in-vmess-tls"), tovra::test::kVmessId, "none", tcpTls(p));
         },
         nullptr},
        {"V2rayVlessTcpTls",
         [](const Peers& p) {
             return vless(p.v2rayPorts.at("in-vless-tls"), tovra::test::kVlessId, tcpTls(p));
         },
         [](const Peers& p) { return vless(p.v2rayPorts.at("in-vless-tls"), kWrongVmess, tcpTls(p)); }},
        {"V2rayVlessTcpTlsChromeFragmented",
         [](const Peers& p) {
             json s = tcpTls(p, {{"fingerprint", "chrome"}, {"alpn", {"http/1.1"}}});
             s["finalmask"] = kFragment;
             return vless(p.v2rayPorts.at("in-vless-tls"), tovra::test::kVlessId, s);
         },
         nullptr},
        {"V2rayVlessWs",
         [](const Peers& p) {
             return vless(p.v2rayPorts.at("in-vless-ws"), tovra::test::kVlessId, ws("/vlws", false, p));
         },
         nullptr},
        {"V2rayVlessWsTls",
         [](const Peers& p) {
             return vless(p.v2rayPorts.at("in-vless-ws-tls"), tovra::test::kVlessId, ws("/vlwss", true, p));
         },
         nullptr},
    };
}

class Interop : public tovra::test::WithPeers<::testing::TestWithParam<Case>>
{
};

TEST_P(Interop, DownloadsTheBlobIntactAndEchoesBothWays)
{
    EngineWith engine(GetParam().outbound(*peers));
    ASSERT_EQ(engine.error, "");
    const auto small =
        runTask(fetch(engine.instance(), peers->httpPort, "/index.txt", std::chrono::seconds(10)));
    ASSERT_EQ(small.error, "");
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.bodySize, 24u);

    const auto blob = runTask(fetch(engine.instance(), peers->httpPort, "/blob", std::chrono::seconds(60)),
                              std::chrono::seconds(90));
    ASSERT_EQ(blob.error, "");
    EXPECT_EQ(blob.status, 200);
    EXPECT_EQ(blob.bodySize, tovra::test::kBlobSize);
    EXPECT_EQ(blob.bodySha256, peers->blobSha256);

    const std::string data = randomText(2 * 1024 * 1024 + 17, 42);
    const auto back = runTask(echo(engine.instance(), peers->tcpEcho.port(), data, std::chrono::seconds(30)),
                              std::chrono::seconds(60));
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << back.substr(data.size() < back.size() ? data.size() : 0, 200);
}

using RefusedCredentials = Interop;

TEST_P(RefusedCredentials, GetNoAnswer)
{
    EngineWith engine(GetParam().wrongCredentials(*peers));
    ASSERT_EQ(engine.error, "");
    const auto f = runTask(fetch(engine.instance(), peers->httpPort, "/index.txt", std::chrono::seconds(4)));
    EXPECT_NE(f.status, 200);
    EXPECT_NE(f.error, "");
}

std::vector<Case> casesWithWrongCredentials()
{
    std::vector<Case> out;
    for (auto& c : cases())
        if (c.wrongCredentials)
            out.push_back(c);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Peers, Interop, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Peers, RefusedCredentials, ::testing::ValuesIn(casesWithWrongCredentials()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tovra::engine::test
