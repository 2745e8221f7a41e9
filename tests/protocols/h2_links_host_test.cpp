// Links of type grpc and xhttp, made into the app's tunnel configuration by tovractl, started in the real
// vpnhost: a fetch through the tunnel reaches nginx through the Xray server (which connects from
// 127.0.0.2, so the answer shows the way the request took).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/host_process.h"
#include "tests/protocols/xray_h2_server.h"

namespace tovra::test {
namespace {

using nlohmann::json;

struct LinkCase
{
    std::string name;
    std::string inbound;
    std::string query;  // of the vless:// link
};

void PrintTo(const LinkCase& c, std::ostream* os)
{
    *os << c.name;
}

class H2Links : public WithPeers<::testing::TestWithParam<LinkCase>>
{
protected:
    void SetUp() override
    {
        WithPeers::SetUp();
        if (IsSkipped())
            return;
        xray = XrayH2Server::get(*peers);
        if (!xray)
            GTEST_SKIP() << tovra::test::kNoXrayServer;
    }
    XrayH2Server* xray = nullptr;
};

// The app's configuration for the link, without its TUN inbound: an adapter needs a private network
// namespace, and the host's own requests take the same outbounds and rules.
std::string tunnelConfigFor(const std::string& link)
{
    const RunResult built = runProgram({TOVRA_TOVRACTL, "config", link});
    EXPECT_EQ(built.status, 0) << built.output;
    json config = json::parse(built.output);
    config["inbounds"] = json::array();
    return config.dump();
}

TEST_P(H2Links, StartInVpnhostAndCarryTraffic)
{
    const std::string link = "vless://" + std::string(kXrayUserId) +
                             "@127.0.0.1:" + std::to_string(xray->ports.at(GetParam().inbound)) + "?" +
                             GetParam().query + "#h2";
    HostProcess host({{"SSL_CERT_FILE", peers->pki.caCert.string()}});
    ASSERT_EQ(host.ask(startLine(1, tunnelConfigFor(link))), R"({"id":1,"ok":true})") << host.errorLog();
    const std::string url = "http://localhost:" + std::to_string(peers->httpPort) + "/ip";
    const auto reply =
        json::parse(host.ask(R"({"id":2,"cmd":"fetch","url":)" + json(url).dump() + R"(,"timeout":10000})"));
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump() << host.errorLog();
    const auto result = json::parse(reply.value("result", std::string("{}")));
    EXPECT_EQ(result["status"], 200);
    EXPECT_EQ(result["body"], std::string(kXrayOutgoingAddress) + "\n");
    EXPECT_EQ(host.ask(R"({"id":3,"cmd":"stop"})"), R"({"id":3,"ok":true})");
}

INSTANTIATE_TEST_SUITE_P(
    Xray, H2Links,
    ::testing::Values(
        LinkCase{"Grpc", "vless-grpc", "type=grpc&serviceName=tunsvc&security=tls&sni=peer.test"},
        LinkCase{"GrpcMulti", "vless-grpc",
                 "type=grpc&serviceName=tunsvc&mode=multi&security=tls&sni=peer.test"},
        LinkCase{"XhttpPacketUp", "vless-xhttp",
                 "type=xhttp&path=%2Fxh&mode=packet-up&security=tls&sni=peer.test"},
        LinkCase{"XhttpStreamUp", "vless-xhttp",
                 "type=xhttp&path=%2Fxh&mode=stream-up&security=tls&sni=peer.test"},
        LinkCase{"XhttpStreamOne", "vless-xhttp",
                 "type=xhttp&path=%2Fxh&mode=stream-one&security=tls&sni=peer.test"},
        LinkCase{"XhttpAuto", "vless-xhttp", "type=xhttp&path=%2Fxh&security=tls&sni=peer.test"},
        LinkCase{"SplithttpWithoutTls", "vless-xhttp-plain", "type=splithttp&path=%2Fxh&security=none"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tovra::test
