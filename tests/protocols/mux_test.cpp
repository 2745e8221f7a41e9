// Multiplexed outbounds against real servers: parallel downloads share few underlying connections and
// arrive intact, UDP datagrams travel inside, and a server that dies ends every session with an error.

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "tests/protocols/engine_client.h"
#include "tests/protocols/interop_outbounds.h"
#include "tests/protocols/peers.h"
#include "tests/protocols/xray_peer.h"

namespace tovra::engine::test {
namespace {

using tovra::test::XrayPeer;

json withMux(json outbound, int concurrency)
{
    outbound["mux"] = {{"enabled", true}, {"concurrency", concurrency}};
    return outbound;
}

struct Server
{
    json outbound;  // without "mux"
    int port = 0;   // where its connections arrive
};

struct Case
{
    std::string name;
    bool xray = false;
    std::function<Server(const Peers&, const XrayPeer*)> server;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<Case> cases()
{
    using tovra::test::kTrojanPassword;
    using tovra::test::kVmessId;
    using tovra::test::kXrayVmessId;
    return {
        {"V2rayVmess", false,
         [](const Peers& p, const XrayPeer*) {
             const int port = p.v2rayPorts.at("in-vmess-tcp");
             return Server{vmess(port, kVmessId, "aes-128-gcm", {{"network", "tcp"}}), port};
         }},
        {"V2rayTrojanTls", false,
         [](const Peers& p, const XrayPeer*) {
             const int port = p.v2rayPorts.at("in-trojan-tls");
             return Server{trojan(port, kTrojanPassword, tcpTls(p)), port};
         }},
        {"XrayVmess", true,
         [](const Peers&, const XrayPeer* x) {
             const int port = x->ports.at("vmess-tcp");
             return Server{vmess(port, kXrayVmessId, "aes-128-gcm", {{"network", "tcp"}}), port};
         }},
        {"XrayTrojanTls", true,
         [](const Peers& p, const XrayPeer* x) {
             const int port = x->ports.at("trojan-tls");
             return Server{trojan(port, kTrojanPassword, tcpTls(p)), port};
         }},
    };
}

// Established TCP connections whose local port is `port`: what the server holds open.
int connectionsAt(int port)
{
    const auto r = tovra::test::runProgram(
        {"ss", "-Htn", "state", "established", "sport", "=", ":" + std::to_string(port)});
    return static_cast<int>(std::count(r.output.begin(), r.output.end(), '\n'));
}

class Mux : public tovra::test::WithPeers<::testing::TestWithParam<Case>>
{
protected:
    void SetUp() override
    {
        WithPeers::SetUp();
        if (IsSkipped())
            return;
        const XrayPeer* xray = nullptr;
        if (GetParam().xray) {
            xray = XrayPeer::get(*peers);
            if (!xray)
                GTEST_SKIP() << tovra::test::kNoXrayServer;
        }
        server = GetParam().server(*peers, xray);
    }
    Server server;
};

TEST_P(Mux, ParallelDownloadsShareFewConnectionsAndArriveIntact)
{
    constexpr int kDownloads = 32, kConcurrency = 8;
    EngineWith engine(withMux(server.outbound, kConcurrency));
    ASSERT_EQ(engine.error, "");
    std::vector<std::future<Fetched>> downloads;
    for (int i = 0; i < kDownloads; ++i)
        downloads.push_back(std::async(std::launch::async, [&] {
            return runTask(fetch(engine.instance(), peers->httpPort, "/medium", std::chrono::seconds(30)),
                           std::chrono::seconds(60));
        }));
    for (auto& d : downloads) {
        const auto f = d.get();
        ASSERT_EQ(f.error, "");
        EXPECT_EQ(f.status, 200);
        EXPECT_EQ(f.bodySize, tovra::test::kMediumSize);
        EXPECT_EQ(f.bodySha256, peers->mediumSha256);
    }
    // The underlying connections stay open for a while after their last session.
    const int used = connectionsAt(server.port);
    EXPECT_GE(used, 1);
    EXPECT_LE(used, (kDownloads + kConcurrency - 1) / kConcurrency);
}

TEST_P(Mux, CarriesUdpDatagrams)
{
    EngineWith engine(withMux(server.outbound, 8));
    ASSERT_EQ(engine.error, "");
    const std::vector<std::string> datagrams = {"first", randomText(1200, 7), std::string(1, '\0'),
                                                "last one"};
    std::string error;
    const auto back = runTask(
        udpEcho(engine.instance(), peers->udpEcho.port(), datagrams, std::chrono::seconds(10), error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(back, datagrams);
}

// QUIC through the mux is refused unless "xudpProxyUDP443" allows it, so that browsers fall back to TCP.
TEST(MuxUdp443, IsRefusedByDefault)
{
    EngineWith engine(withMux(vmess(9, tovra::test::kVmessId, "aes-128-gcm", {{"network", "tcp"}}), 8));
    ASSERT_EQ(engine.error, "");
    std::string error;
    const auto back = runTask(udpEcho(engine.instance(), 443, {"initial"}, std::chrono::seconds(5), error));
    EXPECT_TRUE(back.empty());
    EXPECT_NE(error.find("xudpProxyUDP443"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Servers, Mux, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// How one session ended after the server went away, and when.
struct Ending
{
    std::string error;
    std::chrono::steady_clock::time_point at;
};

// A session to the echo server that answered once, then waits for whatever ends it.
Task<Ending> holdSession(Instance& instance, int port, std::atomic<int>& answered)
{
    auto dialed = co_await dial(instance, "127.0.0.1", static_cast<std::uint16_t>(port));
    if (!dialed)
        co_return Ending{"dial: " + dialed.error(), {}};
    StreamPtr stream = std::move(dialed.value());
    Deadline deadline(co_await asio::this_coro::executor, std::chrono::seconds(30),
                      [&stream] { stream->close(); });
    const std::string hello = "hello";
    if (auto w = co_await stream->writeAll(asio::buffer(hello)); w.ec)
        co_return Ending{"write: " + w.ec.message(), {}};
    std::array<char, 64> buf;
    auto r = co_await stream->readSome(asio::buffer(buf));
    if (r.ec)
        co_return Ending{"echo: " + r.ec.message(), {}};
    ++answered;
    r = co_await stream->readSome(asio::buffer(buf));
    co_return Ending{r.ec ? r.ec.message() : "read data", std::chrono::steady_clock::now()};
}

TEST(MuxServerLoss, EndsEverySessionWithAnError)
{
    auto* peers = tovra::test::Peers::get();
    if (!peers)
        GTEST_SKIP() << tovra::test::Peers::skipReason;
    // A server of its own, to be killed.
    tovra::test::TempDir dir;
    int port = 0;
    auto v2ray = tovra::test::startServer(
        "v2ray", dir / "v2ray.log",
        [&] {
            port = tovra::test::freePort();
            const json config = {
                {"inbounds",
                 json::array(
                     {{{"listen", "127.0.0.1"},
                       {"port", port},
                       {"protocol", "vmess"},
                       {"settings", {{"clients", json::array({{{"id", tovra::test::kVmessId}}})}}}}})},
                {"outbounds", json::array({{{"protocol", "freedom"}}})}};
            tovra::test::writeFile(dir / "v2ray.json", config.dump());
            return std::vector<std::string>{"v2ray", "-config", (dir / "v2ray.json").string()};
        },
        [&] { return std::vector<int>{port}; });
    EngineWith engine(withMux(vmess(port, tovra::test::kVmessId, "aes-128-gcm", {{"network", "tcp"}}), 4));
    ASSERT_EQ(engine.error, "");
    constexpr int kSessions = 8;
    std::atomic<int> answered{0};
    std::vector<std::future<Ending>> sessions;
    for (int i = 0; i < kSessions; ++i)
        sessions.push_back(std::async(std::launch::async, [&] {
            return runTask(holdSession(engine.instance(), peers->tcpEcho.port(), answered),
                           std::chrono::seconds(40));
        }));
    const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answered < kSessions && std::chrono::steady_clock::now() < waitUntil)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(answered.load(), kSessions);
    const auto killed = std::chrono::steady_clock::now();
    v2ray->kill();
    for (auto& s : sessions) {
        const auto ending = s.get();
        EXPECT_EQ(ending.error, "Connection reset by peer");
        // A bound, not a figure: the end arrives at once, the limit only keeps a hang from passing.
        EXPECT_LT(ending.at - killed, std::chrono::seconds(5));
    }
}

}  // namespace
}  // namespace tovra::engine::test
