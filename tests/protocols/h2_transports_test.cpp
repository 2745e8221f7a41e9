// The gRPC and xhttp transports against the real Xray server on loopback, with VLESS, VMess and Trojan on
// top: a 64 MiB download and a 16 MiB echo intact through each transport and mode.

#include <gtest/gtest.h>

#include "tests/protocols/engine_client.h"
#include "tests/protocols/interop_outbounds.h"
#include "tests/protocols/xray_h2_server.h"

namespace tovra::engine::test {
namespace {

using tovra::test::Peers;
using tovra::test::XrayH2Server;

struct Case
{
    std::string name;
    std::string inbound;   // tag of the Xray inbound
    std::string protocol;  // vless, vmess, trojan
    json stream;
    bool secured = true;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

json grpcStream(bool multi)
{
    return {{"network", "grpc"}, {"grpcSettings", {{"serviceName", "tunsvc"}, {"multiMode", multi}}}};
}

json xhttpStream(const std::string& mode)
{
    return {
        {"network", "xhttp"},
        {"xhttpSettings", {{"path", "/xh"}, {"mode", mode}, {"xPaddingBytes", tovra::test::kXhttpPadding}}}};
}

std::vector<Case> cases()
{
    std::vector<Case> out = {
        {"VlessGrpc", "vless-grpc", "vless", grpcStream(false)},
        {"VlessGrpcMulti", "vless-grpc", "vless", grpcStream(true)},
        {"VlessGrpcWithoutTls", "vless-grpc-plain", "vless", grpcStream(false), false},
        {"VmessGrpc", "vmess-grpc", "vmess", grpcStream(false)},
        {"TrojanGrpcMulti", "trojan-grpc", "trojan", grpcStream(true)},
        {"VlessXhttpPacketUpOverHttp1", "vless-xhttp-plain", "vless", xhttpStream("packet-up"), false},
        {"VlessXhttpAutoOverHttp1", "vless-xhttp-plain", "vless", xhttpStream("auto"), false},
    };
    for (const std::string mode : {"packet-up", "stream-up", "stream-one", "auto"})
        for (const std::string protocol : {"vless", "vmess", "trojan"}) {
            if (protocol != "vless" && mode == "auto")
                continue;
            std::string name = mode;
            std::erase(name, '-');
            name[0] = static_cast<char>(std::toupper(name[0]));
            std::string proto = protocol;
            proto[0] = static_cast<char>(std::toupper(proto[0]));
            out.push_back({proto + "Xhttp" + name, protocol + "-xhttp", protocol, xhttpStream(mode)});
        }
    return out;
}

json outboundFor(const Case& c, const Peers& peers, const XrayH2Server& xray)
{
    json stream = c.stream;
    if (c.secured) {
        stream["security"] = "tls";
        stream["tlsSettings"] = tlsSettings(peers);
    }
    const int port = xray.ports.at(c.inbound);
    if (c.protocol == "vless")
        return vless(port, tovra::test::kXrayUserId, stream);
    if (c.protocol == "vmess")
        return vmess(port, tovra::test::kXrayUserId, "aes-128-gcm", stream);
    return trojan(port, tovra::test::kTrojanPassword, stream);
}

class H2Transports : public tovra::test::WithPeers<::testing::TestWithParam<Case>>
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

TEST_P(H2Transports, CarryA64MiBDownloadAndA16MiBEchoIntact)
{
    EngineWith engine(outboundFor(GetParam(), *peers, *xray));
    ASSERT_EQ(engine.error, "");
    const auto small =
        runTask(fetch(engine.instance(), peers->httpPort, "/index.txt", std::chrono::seconds(10)));
    ASSERT_EQ(small.error, "");
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.bodySize, 24u);

    const auto blob = runTask(fetch(engine.instance(), peers->httpPort, "/blob", std::chrono::seconds(60)),
                              std::chrono::seconds(90));
    ASSERT_EQ(blob.error, "");
    EXPECT_EQ(blob.bodySize, tovra::test::kBlobSize);
    EXPECT_EQ(blob.bodySha256, peers->blobSha256);

    const std::string data = randomText(16 * 1024 * 1024 + 17, 7);
    const auto back = runTask(echo(engine.instance(), peers->tcpEcho.port(), data, std::chrono::seconds(60)),
                              std::chrono::seconds(90));
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << back.substr(data.size() < back.size() ? data.size() : 0, 200);
}

// xhttp's limits as the server holds them: what stays inside passes, what breaks one is refused.
struct LimitCase
{
    std::string name;
    json settings;  // over xhttpStream("packet-up")'s
    bool passes;
};

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << c.name;
}

class XhttpLimits : public tovra::test::WithPeers<::testing::TestWithParam<LimitCase>>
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

TEST_P(XhttpLimits, AreKeptOrRefusedByTheServer)
{
    json stream = xhttpStream("packet-up");
    stream["xhttpSettings"].update(GetParam().settings);
    EngineWith engine(vless(xray->ports.at("vless-xhttp-small-posts"), tovra::test::kXrayUserId, stream));
    ASSERT_EQ(engine.error, "");
    // Several posts' worth, so that every post is as large as the limit allows.
    const std::string data = randomText(8 * tovra::test::kXhttpSmallPost + 5, 3);
    const auto back = runTask(echo(engine.instance(), peers->tcpEcho.port(), data, std::chrono::seconds(20)),
                              std::chrono::seconds(30));
    EXPECT_EQ(back == data, GetParam().passes) << back.substr(0, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Xray, XhttpLimits,
    ::testing::Values(
        LimitCase{"PostsAtTheServersLimit", {{"scMaxEachPostBytes", tovra::test::kXhttpSmallPost}}, true},
        LimitCase{
            "PostsOverTheServersLimit", {{"scMaxEachPostBytes", 4 * tovra::test::kXhttpSmallPost}}, false},
        LimitCase{"PaddingBelowTheServersRange", {{"xPaddingBytes", "10-20"}}, false},
        LimitCase{"PaddingInsideTheServersRange",
                  {{"xPaddingBytes", "250-300"}, {"scMaxEachPostBytes", tovra::test::kXhttpSmallPost}},
                  true}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Xray, H2Transports, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tovra::engine::test
