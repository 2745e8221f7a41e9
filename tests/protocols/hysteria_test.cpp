// The hysteria outbound against the real Hysteria 2 server of the Xray build.

#include <future>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/common/stream_util.h"
#include "tests/protocols/engine_client.h"
#include "tests/protocols/interop_outbounds.h"
#include "tests/support/hysteria_server.h"
#include "tests/tun/netns.h"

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
    json finalmask = {
        {"quicParams", {{"congestion", "bbr"}, {"maxIdleTimeout", c.idleSeconds}, {"keepAlivePeriod", 1}}}};
    if (c.salamander)
        finalmask["udp"] =
            json::array({{{"type", "salamander"}, {"settings", {{"password", *c.salamander}}}}});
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
        static std::unique_ptr<HysteriaServer> shared =
            HysteriaServer::start(peers->dir.path(), peers->pki, "xray-hy2");
        server = shared.get();
        if (!server)
            GTEST_SKIP() << tovra::test::kNoXrayServer;
    }
    HysteriaServer* server = nullptr;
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
        const auto page =
            runTask(fetch(engine.instance(), peers->httpPort, "/index.txt", std::chrono::seconds(10)));
        EXPECT_EQ(page.error, "");
        EXPECT_EQ(page.status, 200);
        const auto blob =
            runTask(fetch(engine.instance(), peers->httpPort, "/blob", std::chrono::seconds(60)),
                    std::chrono::seconds(90));
        EXPECT_EQ(blob.error, "");
        EXPECT_EQ(blob.bodySize, tovra::test::kBlobSize);
        EXPECT_EQ(blob.bodySha256, peers->blobSha256);
    }
}

void echoInParallel(const Peers& p, const json& outbound)
{
    EngineWith engine(outbound);
    ASSERT_EQ(engine.error, "");
    constexpr int kStreams = 100;
    std::vector<std::future<std::string>> echoes;
    for (int i = 0; i < kStreams; ++i)
        echoes.push_back(asio::co_spawn(
            asio::make_strand(ioContext()),
            echo(engine.instance(), p.tcpEcho.port(), randomText(200000, i), std::chrono::seconds(30)),
            asio::use_future));
    for (int i = 0; i < kStreams; ++i) {
        ASSERT_EQ(echoes[i].wait_for(std::chrono::seconds(60)), std::future_status::ready) << i;
        const std::string back = echoes[i].get();
        EXPECT_TRUE(back == randomText(200000, i)) << i << ": " << back.size() << " bytes "
                                                   << back.substr(back.size() > 100 ? back.size() - 100 : 0);
    }
}

TEST_F(Hysteria, HundredParallelStreamsEchoTheirOwnBytes)
{
    // Obfuscated too: packets sent in batches are obfuscated one by one.
    for (const bool salamander : {false, true}) {
        SCOPED_TRACE(salamander ? "salamander" : "plain");
        Client client;
        if (salamander)
            client.salamander = kHy2Obfs;
        echoInParallel(*peers, hysteria(*peers, salamander ? server->salamanderPort : server->port, client));
    }
}

TEST_F(Hysteria, DatagramsOfEverySizeComeBackWhole)
{
    EngineWith engine(hysteria(*peers, server->port, {}));
    ASSERT_EQ(engine.error, "");
    // The larger ones travel in fragments both ways.
    const std::vector<std::string> datagrams = {"ping", randomText(1000, 1), randomText(1300, 2),
                                                randomText(4000, 3), randomText(8000, 4)};
    std::string error;
    const auto back = runTask(
        udpEcho(engine.instance(), peers->udpEcho.port(), datagrams, std::chrono::seconds(10), error));
    EXPECT_EQ(error, "");
    ASSERT_EQ(back.size(), datagrams.size());
    for (std::size_t i = 0; i < back.size(); ++i)
        EXPECT_TRUE(back[i] == datagrams[i]) << i << ": " << back[i].size() << " bytes";
}

// What a stream read gives once the server is gone, and how long it took.
Task<std::pair<error_code, std::chrono::steady_clock::duration>> readAfterKill(Stream& stream,
                                                                               HysteriaServer& server)
{
    const std::string hello = "hello";
    std::array<char, 64> buffer{};
    if (const auto w = co_await stream.writeAll(asio::buffer(hello)); w.ec)
        co_return std::pair{w.ec, std::chrono::steady_clock::duration()};
    if (const auto r = co_await readExactly(stream, asio::buffer(buffer.data(), hello.size())); r.ec)
        co_return std::pair{r.ec, std::chrono::steady_clock::duration()};
    server.kill();
    const auto start = std::chrono::steady_clock::now();
    const auto r = co_await stream.readSome(asio::buffer(buffer));
    co_return std::pair{r.ec, std::chrono::steady_clock::now() - start};
}

TEST_F(Hysteria, StreamsFailWhenTheServerDiesAndANewConnectionFollowsItsReturn)
{
    auto own = HysteriaServer::start(peers->dir.path(), peers->pki, "xray-hy2-restart");
    ASSERT_TRUE(own);
    EngineWith engine(hysteria(*peers, own->port, {kHy2Auth, std::nullopt, 2}));
    ASSERT_EQ(engine.error, "");
    auto dialed =
        runTask(dial(engine.instance(), "127.0.0.1", static_cast<std::uint16_t>(peers->tcpEcho.port())));
    ASSERT_TRUE(dialed) << dialed.error();
    StreamPtr stream = std::move(dialed.value());
    const auto [ec, waited] = runTask(readAfterKill(*stream, *own), std::chrono::seconds(30));
    stream.reset();
    EXPECT_TRUE(ec) << "the stream still reads";
    // Two seconds of silence end the connection; a loaded machine may add to it, a hang may not.
    EXPECT_LT(waited, std::chrono::seconds(20));

    own->restart();
    const auto page =
        runTask(fetch(engine.instance(), peers->httpPort, "/index.txt", std::chrono::seconds(10)));
    EXPECT_EQ(page.error, "");
    EXPECT_EQ(page.status, 200);
}

constexpr int kFirstHopPort = 40000;
constexpr int kHopPorts = 10;

TEST(HysteriaHops, ADownloadSurvivesHopsBetweenRedirectedPorts)
{
    TOVRA_RUN_IN_PRIVATE_NETNS();
    if (!tovra::test::haveProgram("nft"))
        GTEST_SKIP() << "nft is not installed";
    Peers* peers = Peers::get();
    if (!peers)
        GTEST_SKIP() << Peers::skipReason;
    const auto server = HysteriaServer::start(peers->dir.path(), peers->pki, "xray-hy2-hops");
    if (!server)
        GTEST_SKIP() << tovra::test::kNoXrayServer;
    tovra::test::redirectUdpPorts(kFirstHopPort, kHopPorts, server->port);

    json outbound = hysteria(*peers, kFirstHopPort, {});
    outbound["streamSettings"]["finalmask"]["udp"] =
        json::array({{{"type", "udphop"},
                      {"settings",
                       {{"mode", "intervalRemote"},
                        {"interval", "1"},
                        {"remotePorts", std::to_string(kFirstHopPort) + "-" +
                                            std::to_string(kFirstHopPort + kHopPorts - 1)}}}}});
    EngineWith engine(outbound);
    ASSERT_EQ(engine.error, "");
    const auto blob = runTask(fetch(engine.instance(), peers->httpPort, "/blob", std::chrono::seconds(60)),
                              std::chrono::seconds(90));
    EXPECT_EQ(blob.error, "");
    EXPECT_EQ(blob.bodySha256, peers->blobSha256);
    // A hop each second: a download of a few seconds (or more, when loaded) crossed at least one.
    EXPECT_GE(tovra::test::redirectedPortsUsed(), 2);
}

struct RefusedCase
{
    std::string name;
    bool salamanderServer;
    Client client;
    std::string error;
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class HysteriaRefused : public Hysteria, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(HysteriaRefused, FailsWithAClearReason)
{
    const RefusedCase& c = GetParam();
    EngineWith engine(hysteria(*peers, c.salamanderServer ? server->salamanderPort : server->port, c.client));
    ASSERT_EQ(engine.error, "");
    const auto page =
        runTask(fetch(engine.instance(), peers->httpPort, "/index.txt", std::chrono::seconds(10)));
    EXPECT_NE(page.error.find(c.error), std::string::npos) << page.error;
    EXPECT_EQ(page.status, 0);
}

const std::string kNoAnswer = "no answer from the server";

INSTANTIATE_TEST_SUITE_P(
    Server, HysteriaRefused,
    ::testing::Values(RefusedCase{"WrongAuth",
                                  false,
                                  {"not-the-secret", std::nullopt, 30},
                                  "authentication refused (HTTP 404)"},
                      RefusedCase{"WrongSalamanderPassword", true, {kHy2Auth, "not-obfs", 1}, kNoAnswer},
                      RefusedCase{"SalamanderToAPlainServer", false, {kHy2Auth, kHy2Obfs, 1}, kNoAnswer},
                      RefusedCase{"PlainToASalamanderServer", true, {kHy2Auth, std::nullopt, 1}, kNoAnswer}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tovra::engine::test
