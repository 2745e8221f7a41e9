// The hysteria outbound against the real Hysteria 2 server of the Xray build.

#include <gtest/gtest.h>

#include "tests/protocols/engine_client.h"
#include "tests/protocols/hysteria_server.h"

namespace tovra::engine::test {
namespace {

using tovra::test::HysteriaServer;
using tovra::test::kHy2Auth;
using tovra::test::kHy2Obfs;

struct Client
{
    std::string auth = kHy2Auth;
    std::optional<std::string> salamander;
    int idleSeconds = 30;
};

json hysteria(const Peers& p, int port, const Client& c)
{
    json finalmask = {{"quicParams", {{"congestion", "bbr"}, {"maxIdleTimeout", c.idleSeconds}, {"keepAlivePeriod", 1}}}};
    if (c.salamander)
        finalmask["udp"] = json::array({{{"type", "salamander"}, {"settings", {{"password", *c.salamander}}}}});
    return {{"protocol", "hysteria"},
            {"settings", {{"version", 2}, {"address", "127.0.0.1"}, {"port", port}}},
            {"streamSettings",
             {{"network", "hysteria"},
              {"hysteriaSettings", {{"version", 2}, {"auth", c.auth}}},
              {"security", "tls"},
              {"tlsSettings", tlsSettings(p, {{"alpn", {"h3"}}})},
              {"finalmask", finalmask}}}};
}

class Hysteria : public tovra::test::WithPeers<>
{
protected:
    void SetUp() override
    {
        WithPeers::SetUp();
        if (IsSkipped())
            return;
        static std::unique_ptr<HysteriaServer> shared = HysteriaServer::start(*peers, "xray-hy2");
        server = shared.get();
        if (!server)
            GTEST_SKIP() << "the Xray server is not beside the project (../shared/peers/xray/xray)";
    }
    HysteriaServer* server = nullptr;
};

struct TcpCase
{
    std::string name;
    bool salamander;
};

class HysteriaTcp : public tovra::test::WithPeers<::testing::TestWithParam<TcpCase>>
{
};

TEST_F(Hysteria, PageAndBlobArriveIntact)
{
    for (const bool salamander : {false, true}) {
        SCOPED_TRACE(salamander ? "salamander" : "plain");
        Client client;
        if (salamander)
            client.salamander = kHy2Obfs;
        EngineWith engine(hysteria(*peers, salamander ? server->salamanderPort : server->port, client));
        ASSERT_EQ(engine.error, "");
        const auto page = runTask(fetch(engine.instance(), peers->httpPort, "/index.txt", std::chrono::seconds(10)));
        EXPECT_EQ(page.error, "");
        EXPECT_EQ(page.status, 200);
        const auto blob = runTask(fetch(engine.instance(), peers->httpPort, "/blob", std::chrono::seconds(60)),
                                  std::chrono::seconds(90));
        EXPECT_EQ(blob.error, "");
        EXPECT_EQ(blob.bodySize, tovra::test::kBlobSize);
        EXPECT_EQ(blob.bodySha256, peers->blobSha256);
    }
}

}  // namespace
}  // namespace tovra::engine::test
