// The engine slot and throw-away probe instances, seen from outside the host.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/host/host_process.h"
#include "tests/host/peers.h"

using namespace std::chrono_literals;
using nlohmann::json;
using tovra::test::HostProcess;
using tovra::test::NginxPeer;
using tovra::test::probeLine;
using tovra::test::SilentServer;
using tovra::test::SocksPeer;
using tovra::test::startLine;

namespace {

bool accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool stopsAccepting(int port, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (accepts(port)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class Slot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto why = tovra::test::engineMissing();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
    SocksPeer socks;
};

}  // namespace

TEST_F(Slot, ABrokenStartClosesTheRunningTunnelAndLeavesNone)
{
    HostProcess host;
    const int inbound = tovra::test::freePort();
    ASSERT_EQ(host.ask(startLine(1, tovra::test::tunnelConfig(socks.port(), inbound))),
              R"({"id":1,"ok":true})");
    EXPECT_EQ(host.ask(R"({"id":2,"cmd":"running"})"), R"({"id":2,"ok":true,"running":true})");
    EXPECT_TRUE(tovra::test::waitForTcpPort(inbound, 2s));

    const auto failed = json::parse(host.ask(startLine(3, R"({"outbounds":[)")));
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed.value("error", "").rfind("config: ", 0), 0u) << failed.dump();
    EXPECT_EQ(host.ask(R"({"id":4,"cmd":"running"})"), R"({"id":4,"ok":true})");
    EXPECT_TRUE(stopsAccepting(inbound, 5s));
}

TEST_F(Slot, StopEmptiesTheSlotAndARestartWorks)
{
    HostProcess host;
    const int inbound = tovra::test::freePort();
    ASSERT_EQ(host.ask(startLine(1, tovra::test::tunnelConfig(socks.port(), inbound))),
              R"({"id":1,"ok":true})");
    EXPECT_EQ(host.ask(R"({"id":2,"cmd":"stop"})"), R"({"id":2,"ok":true})");
    EXPECT_EQ(host.ask(R"({"id":3,"cmd":"running"})"), R"({"id":3,"ok":true})");
    EXPECT_TRUE(stopsAccepting(inbound, 5s));
    EXPECT_EQ(host.ask(startLine(4, tovra::test::tunnelConfig(socks.port(), inbound))),
              R"({"id":4,"ok":true})");
    EXPECT_EQ(host.ask(R"({"id":5,"cmd":"running"})"), R"({"id":5,"ok":true,"running":true})");
}

TEST_F(Slot, AStartRightAfterAStopBindsTheSamePort)
{
    HostProcess host;
    const int inbound = tovra::test::freePort();
    const auto config = tovra::test::tunnelConfig(socks.port(), inbound);
    ASSERT_EQ(host.ask(startLine(1, config)), R"({"id":1,"ok":true})");
    for (int id = 2; id < 22; id += 2) {
        host.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"stop"})");
        host.send(startLine(id + 1, config));
        EXPECT_EQ(host.readLine(), R"({"id":)" + std::to_string(id) + R"(,"ok":true})");
        EXPECT_EQ(host.readLine(), R"({"id":)" + std::to_string(id + 1) + R"(,"ok":true})");
    }
}

TEST_F(Slot, AStartOnTheSamePortReplacesTheRunningTunnel)
{
    HostProcess host;
    const int inbound = tovra::test::freePort();
    const auto start = [&](int id) {
        return host.ask(startLine(id, tovra::test::tunnelConfig(socks.port(), inbound)));
    };
    ASSERT_EQ(start(1), R"({"id":1,"ok":true})");
    for (int id = 2; id <= 6; ++id)
        ASSERT_EQ(start(id), R"({"id":)" + std::to_string(id) + R"(,"ok":true})");
    EXPECT_TRUE(accepts(inbound));
}

TEST_F(Slot, EndOfInputClosesTheTunnelBeforeExit)
{
    HostProcess host;
    const int inbound = tovra::test::freePort();
    ASSERT_EQ(host.ask(startLine(1, tovra::test::tunnelConfig(socks.port(), inbound))),
              R"({"id":1,"ok":true})");
    host.closeInput();
    EXPECT_EQ(host.waitExit(10s), 0);
    EXPECT_FALSE(accepts(inbound));
}

TEST_F(Slot, SigtermClosesTheTunnelBeforeExitAsEndOfInputDoes)
{
    if (std::getenv("TOVRA_VPNHOST_COMMAND"))
        GTEST_SKIP() << "the host runs through a command (such as Wine), which gets the signal instead";
    HostProcess host;
    const int inbound = tovra::test::freePort();
    ASSERT_EQ(host.ask(startLine(1, tovra::test::tunnelConfig(socks.port(), inbound))),
              R"({"id":1,"ok":true})");
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.waitExit(10s), 0);
    EXPECT_FALSE(accepts(inbound));
}

TEST_F(Slot, ConcurrentRequestsAreAnsweredAsTheyFinish)
{
    SilentServer silent;
    HostProcess host(
        {{"TOVRA_CHECK_URLS", "https://127.0.0.1:" + std::to_string(silent.port()) + "/generate_204"}});
    ASSERT_EQ(host.ask(startLine(1, tovra::test::tunnelConfig(socks.port()))), R"({"id":1,"ok":true})");

    const auto sent = std::chrono::steady_clock::now();
    host.send(R"({"id":2,"cmd":"check","timeout":1500})");
    host.send(R"({"id":3,"cmd":"check","timeout":300})");
    host.send(R"({"id":4,"cmd":"running"})");
    EXPECT_EQ(host.readLine(), R"({"id":4,"ok":true,"running":true})");
    EXPECT_EQ(host.readLine(), R"({"id":3,"ok":false,"ms":-1})");
    EXPECT_EQ(host.readLine(), R"({"id":2,"ok":false,"ms":-1})");
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 4s);  // the time limit holds even though the server never answers
}

TEST_F(Slot, RequestsBeyondTheLimitInFlightAreRefusedWithAReply)
{
    SilentServer silent;
    HostProcess host(
        {{"TOVRA_CHECK_URLS", "https://127.0.0.1:" + std::to_string(silent.port()) + "/generate_204"}});
    ASSERT_EQ(host.ask(startLine(1, tovra::test::tunnelConfig(socks.port()))), R"({"id":1,"ok":true})");
    constexpr int kInFlight = 64;
    for (int id = 100; id < 100 + kInFlight; ++id)
        host.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"check","timeout":1500})");
    host.send(R"({"id":2,"cmd":"version"})");
    EXPECT_EQ(host.readLine(),
              R"({"id":2,"ok":false,"error":"Слишком много запросов одновременно. Повторите позже"})");
    for (int i = 0; i < kInFlight; ++i)
        EXPECT_NE(host.readLine().value_or("").find(R"("ok":false,"ms":-1)"), std::string::npos);
    // The slots come back once those requests are answered.
    EXPECT_EQ(json::parse(host.ask(R"({"id":3,"cmd":"version"})"))["ok"], true);
}

TEST_F(Slot, AFetchFromAServerThatHangsEndsAtItsTimeLimit)
{
    SilentServer silent;
    HostProcess host;
    ASSERT_EQ(host.ask(startLine(1, tovra::test::tunnelConfig(socks.port()))), R"({"id":1,"ok":true})");
    const auto sent = std::chrono::steady_clock::now();
    const auto reply =
        json::parse(host.ask(R"({"id":2,"cmd":"fetch","timeout":300,"url":"https://127.0.0.1:)" +
                             std::to_string(silent.port()) + R"(/"})"));
    // A bound, not a measurement: far below the 15 s default, so the request's own 300 ms ended it
    // even on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply.value("error", "").find("timed out"), std::string::npos) << reply.dump();
}

class Probe : public Slot
{
protected:
    NginxPeer nginx;
    std::map<std::string, std::string> env(const std::string& checkUrls)
    {
        return {{"TOVRA_CHECK_URLS", checkUrls}, {"SSL_CERT_FILE", nginx.pki().caCert.string()}};
    }
};

TEST_F(Probe, MeasuresTheLastUrlTwiceOverOneConnection)
{
    HostProcess host(env(nginx.url("/alt/generate_204") + "," + nginx.url("/generate_204")));
    const auto reply = json::parse(host.ask(probeLine(1, tovra::test::probeConfig(socks.port()))));
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_GE(reply.value("ms", 0), 0);  // 0 ms leaves "ms" out
    EXPECT_EQ(host.ask(R"({"id":2,"cmd":"running"})"),
              R"({"id":2,"ok":true})");  // probes stay out of the slot

    auto log = nginx.accessLog();
    for (int i = 0; i < 200 && std::count(log.begin(), log.end(), '\n') < 2; ++i) {
        std::this_thread::sleep_for(10ms);
        log = nginx.accessLog();
    }
    EXPECT_EQ(log.find("/alt/"), std::string::npos) << log;
    // Both requests from the proxy, on one connection (the log's first field is nginx's connection number).
    std::istringstream lines(log);
    std::vector<std::string> connections, sources;
    for (std::string connection, source, rest; lines >> connection >> source && std::getline(lines, rest);) {
        connections.push_back(connection);
        sources.push_back(source);
    }
    ASSERT_EQ(connections.size(), 2u) << log;
    EXPECT_EQ(connections[0], connections[1]) << log;
    EXPECT_EQ(sources, std::vector<std::string>(2, SocksPeer::kOutgoingAddress)) << log;
}

TEST_F(Probe, FallsBackToTheOtherUrl)
{
    HostProcess host(env(nginx.url("/generate_204") + "," + nginx.url("/created/generate_204")));
    EXPECT_EQ(json::parse(host.ask(probeLine(1, tovra::test::probeConfig(socks.port()))))["ok"], true);
    const auto log = nginx.accessLog("GET /generate_204 ");
    EXPECT_NE(log.find("/created/generate_204"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /generate_204 "), std::string::npos) << log;
}

TEST_F(Probe, GivesMinusTwoForABadConfigAndMinusOneWithoutAnswer)
{
    HostProcess host(env(nginx.url("/generate_204")));
    EXPECT_EQ(host.ask(probeLine(1, "{not json")), R"({"id":1,"ok":false,"ms":-2})");
    EXPECT_EQ(host.ask(probeLine(2, R"({"outbounds":[{"protocol":"no-such-protocol"}]})")),
              R"({"id":2,"ok":false,"ms":-2})");
    socks.stop();
    EXPECT_EQ(host.ask(probeLine(3, tovra::test::probeConfig(socks.port()), 1000)),
              R"({"id":3,"ok":false,"ms":-1})");
}
