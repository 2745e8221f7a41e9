// VLESS over REALITY against the real Xray server with nginx as its target: HTTP and 16 MiB both ways
// (over raw TCP, gRPC and every xhttp mode) with every browser hello, the server's ML-DSA-65 signature
// checked when configured, and servers that do not prove the REALITY key (or the ML-DSA-65 one) refused
// after a browser-like visit with none of VLESS sent.

#include <thread>

#include <gtest/gtest.h>

#include "tests/protocols/engine_client.h"
#include "tests/protocols/interop_outbounds.h"
#include "tests/protocols/reality_peers.h"

namespace tovra::engine::test {
namespace {

using tovra::test::RealityPeers;
using tovra::test::realityStreamSettings;

class Reality : public ::testing::Test
{
protected:
    void SetUp() override
    {
        peers = RealityPeers::get();
        if (!peers)
            GTEST_SKIP() << RealityPeers::skipReason;
    }
    // A fetch through `engine` fails, saying the server is not a REALITY one and why.
    void expectRefusedAsNotReality(EngineWith& engine, const char* name, const char* why)
    {
        const Fetched page =
            runTask(fetch(engine.instance(), peers->sitePort, "/index.txt", std::chrono::seconds(20)));
        EXPECT_NE(page.status, 200) << name;
        EXPECT_NE(page.error.find("is not a REALITY server"), std::string::npos)
            << name << ": " << page.error;
        EXPECT_NE(page.error.find(why), std::string::npos) << name << ": " << page.error;
    }
    RealityPeers* peers = nullptr;
};

TEST_F(Reality, CarriesHttpAndSixteenMebibytesBothWays)
{
    EngineWith engine(
        vless(peers->realityPort, tovra::test::kRealityUserId, realityStreamSettings(json::object())));
    ASSERT_EQ(engine.error, "");
    const Fetched page =
        runTask(fetch(engine.instance(), peers->sitePort, "/index.txt", std::chrono::seconds(20)));
    EXPECT_EQ(page.status, 200) << page.error;
    EXPECT_EQ(page.bodySha256, sha256Hex("hello through reality\n"));
    const Fetched blob = runTask(fetch(engine.instance(), peers->sitePort, "/blob", std::chrono::seconds(60)),
                                 std::chrono::seconds(90));
    EXPECT_EQ(blob.bodySha256, peers->blobSha256) << blob.error;
    const std::string data = randomText(tovra::test::kRealityBlobSize, 19);
    const std::string back =
        runTask(echo(engine.instance(), peers->echo.port(), data, std::chrono::seconds(60)),
                std::chrono::seconds(90));
    EXPECT_TRUE(back == data) << back.size() << " bytes came back";
}

TEST_F(Reality, CarriesGrpcAndEveryXhttpModeBothWays)
{
    const struct
    {
        const char* what;
        int port;
        json transport;
    } cases[] = {
        {"grpc", peers->grpcPort, {{"network", "grpc"}, {"grpcSettings", {{"serviceName", "tunsvc"}}}}},
        {"grpc multi",
         peers->grpcPort,
         {{"network", "grpc"}, {"grpcSettings", {{"serviceName", "tunsvc"}, {"multiMode", true}}}}},
        {"xhttp auto", peers->xhttpPort, {{"network", "xhttp"}, {"xhttpSettings", {{"path", "/xh"}}}}},
        {"xhttp packet-up",
         peers->xhttpPort,
         {{"network", "xhttp"}, {"xhttpSettings", {{"path", "/xh"}, {"mode", "packet-up"}}}}},
        {"xhttp stream-up",
         peers->xhttpPort,
         {{"network", "xhttp"}, {"xhttpSettings", {{"path", "/xh"}, {"mode", "stream-up"}}}}},
        {"xhttp stream-one",
         peers->xhttpPort,
         {{"network", "xhttp"}, {"xhttpSettings", {{"path", "/xh"}, {"mode", "stream-one"}}}}},
    };
    const std::string data = randomText(4 * 1024 * 1024, 23);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json stream = realityStreamSettings(json::object());
        stream.update(c.transport);
        EngineWith engine(vless(c.port, tovra::test::kRealityUserId, stream));
        ASSERT_EQ(engine.error, "");
        const Fetched blob =
            runTask(fetch(engine.instance(), peers->sitePort, "/blob", std::chrono::seconds(60)),
                    std::chrono::seconds(90));
        EXPECT_EQ(blob.bodySha256, peers->blobSha256) << blob.error;
        const std::string back =
            runTask(echo(engine.instance(), peers->echo.port(), data, std::chrono::seconds(60)),
                    std::chrono::seconds(90));
        EXPECT_TRUE(back == data) << back.size() << " bytes came back";
    }
}

TEST_F(Reality, EveryFingerprintGetsThrough)
{
    for (const char* fp :
         {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized"}) {
        EngineWith engine(vless(peers->realityPort, tovra::test::kRealityUserId,
                                realityStreamSettings({{"fingerprint", fp}})));
        ASSERT_EQ(engine.error, "") << fp;
        const Fetched page =
            runTask(fetch(engine.instance(), peers->sitePort, "/index.txt", std::chrono::seconds(20)));
        EXPECT_EQ(page.status, 200) << fp << ": " << page.error;
    }
}

TEST_F(Reality, ServerWithAnMlDsa65KeyIsReachedWithItsKeyOrWithoutOne)
{
    for (const bool verify : {true, false}) {
        EngineWith engine(vless(
            peers->mldsa65Port, tovra::test::kRealityUserId,
            realityStreamSettings(verify ? json{{"mldsa65Verify", peers->mldsa65Verify}} : json::object())));
        ASSERT_EQ(engine.error, "");
        const Fetched page =
            runTask(fetch(engine.instance(), peers->sitePort, "/index.txt", std::chrono::seconds(20)));
        EXPECT_EQ(page.status, 200) << verify << ": " << page.error;
        EXPECT_EQ(page.bodySha256, sha256Hex("hello through reality\n"));
    }
}

TEST_F(Reality, ServerThatDoesNotSignWithTheMlDsa65KeyIsRefused)
{
    std::vector<std::uint8_t> key;
    ASSERT_TRUE(crypto::fromBase64(peers->mldsa65Verify, key));
    key[100] ^= 1;
    struct Case
    {
        const char* name;
        int port;
        std::string verify;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"another key", peers->mldsa65Port, crypto::toBase64(key, true),
         "the server's ML-DSA-65 signature does not verify with mldsa65Verify"},
        {"a server without one", peers->realityPort, peers->mldsa65Verify,
         "the server's certificate carries no ML-DSA-65 signature"},
    };
    for (const Case& c : cases) {
        // The REALITY key is proven, so the browser's request goes into the tunnel, where the server
        // finds no VLESS request in it.
        const std::string accessBefore = peers->xrayAccessLog();
        EngineWith engine(
            vless(c.port, tovra::test::kRealityUserId, realityStreamSettings({{"mldsa65Verify", c.verify}})));
        ASSERT_EQ(engine.error, "") << c.name;
        expectRefusedAsNotReality(engine, c.name, c.why);
        EXPECT_EQ(peers->xrayAccessLog().substr(accessBefore.size()).find("accepted"), std::string::npos)
            << c.name;
    }
}

TEST_F(Reality, ServersThatDoNotProveTheKeyGetABrowserVisitAndNoVless)
{
    struct Case
    {
        const char* name;
        std::function<json(const RealityPeers&)> outbound;
        const char* why = "did not prove it holds the REALITY key";
    };
    // Another valid X25519 public key.
    const std::string otherKey = crypto::toBase64(std::vector<std::uint8_t>(32, 9), true);
    const std::vector<Case> cases = {
        {"wrong publicKey",
         [&](const RealityPeers& p) {
             return vless(p.realityPort, tovra::test::kRealityUserId,
                          realityStreamSettings({{"publicKey", otherKey}, {"spiderX", "/probe-key"}}));
         }},
        {"wrong shortId",
         [](const RealityPeers& p) {
             return vless(p.realityPort, tovra::test::kRealityUserId,
                          realityStreamSettings({{"shortId", "00aa"}, {"spiderX", "/probe-sid"}}));
         }},
        {"a plain TLS site",
         [](const RealityPeers& p) {
             return vless(p.destPort, tovra::test::kRealityUserId,
                          realityStreamSettings({{"spiderX", "/probe-site?x=1"}}));
         }},
    };
    for (const Case& c : cases) {
        const std::string accessBefore = peers->xrayAccessLog();
        const std::size_t nginxBefore = peers->nginxAccessLog().size();
        EngineWith engine(c.outbound(*peers));
        ASSERT_EQ(engine.error, "") << c.name;
        expectRefusedAsNotReality(engine, c.name, c.why);
        // The site saw a browser's request for spiderX; the proxy never saw a VLESS request.
        // nginx logs a request once it has answered it, which a loaded machine may delay a little.
        const std::string path = c.outbound(*peers)["streamSettings"]["realitySettings"]["spiderX"];
        const std::string line = "\"GET " + path + " HTTP/2.0\"";
        std::string visits;
        for (int i = 0; i < 250 && visits.find(line) == std::string::npos; ++i) {
            if (i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            visits = peers->nginxAccessLog().substr(nginxBefore);
        }
        EXPECT_NE(visits.find(line), std::string::npos) << c.name << ": " << visits;
        EXPECT_EQ(visits.find("\" 400 "), std::string::npos) << c.name << ": " << visits;
        EXPECT_EQ(peers->xrayAccessLog(), accessBefore) << c.name;
    }
}

TEST_F(Reality, SettingsThatCannotWorkFailToLoad)
{
    struct Case
    {
        json settings;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{{"mldsa65Verify", "abc"}}, "mldsa65Verify: expected the server's ML-DSA-65 public key"},
        {{{"mldsa65Verify", crypto::toBase64(std::vector<std::uint8_t>(1951, 7), true)}},
         "mldsa65Verify: expected the server's ML-DSA-65 public key (1952 bytes in base64)"},
        {{{"publicKey", "short"}}, "publicKey: expected the server's X25519 public key"},
        {{{"shortId", "0123456789abcdef00"}}, "shortId: expected up to 16 hex digits"},
        {{{"shortId", "abc"}}, "shortId: expected up to 16 hex digits"},
        {{{"fingerprint", "netscape"}}, "fingerprint: unknown value \"netscape\""},
    };
    for (const Case& c : cases) {
        EngineWith engine(vless(1, tovra::test::kRealityUserId, realityStreamSettings(c.settings)));
        EXPECT_NE(engine.error.find(c.error), std::string::npos) << engine.error;
    }
}

}  // namespace
}  // namespace tovra::engine::test
