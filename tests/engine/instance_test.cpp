#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/common/stream_util.h"
#include "engine/engine.h"
#include "tests/engine/local_servers.h"
#include "tests/engine/run_task.h"
#include "tests/engine/socks_relay.h"
#include "tests/support/pki.h"
#include "tests/support/process.h"

namespace tovra::engine {
namespace {

using test::SocksClient;
using test::socksInboundConfig;
using test::startedInstance;

// Dials through the instance, sends `text`, half-closes, and gives everything read back, or the error.
Task<std::string> echoThrough(Instance& instance, std::string host, std::uint16_t port, std::string text)
{
    auto stream = co_await dial(instance, host, port);
    if (!stream)
        co_return "error: " + stream.error();
    StreamPtr s = std::move(stream.value());
    if ((co_await s->writeAll(asio::buffer(text))).ec)
        co_return "error: write";
    co_await s->shutdownWrite();
    std::string out;
    char buffer[4096];
    for (;;) {
        IoResult r = co_await s->readSome(asio::buffer(buffer));
        if (r.ec)
            break;
        out.append(buffer, r.bytes);
    }
    s->close();
    co_return out;
}

std::string freedomConfig(const std::string& extraOutbounds = "", const std::string& rules = "",
                          const std::string& dns = "")
{
    return R"({"log": {"loglevel": "none"},)" + (dns.empty() ? "" : R"("dns": {"servers": [)" + dns + "]},") +
           R"("outbounds": [{"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIPv4v6"}},
                            {"tag": "block", "protocol": "blackhole"})" +
           extraOutbounds + R"(], "routing": {"rules": [)" + rules + "]}}";
}

TEST(Instance, FreedomDialsTheDestinationAndCarriesBytesBothWays)
{
    test::TcpEchoServer echo;
    auto instance = startedInstance(freedomConfig());
    EXPECT_EQ(test::runTask(echoThrough(*instance, "127.0.0.1", echo.port(), "hello, echo")), "hello, echo");
    closeInstance(*instance);
}

TEST(Instance, ResolvesNamesWithItsOwnDnsServers)
{
    test::TcpEchoServer echo;
    test::DnsResponder dns;
    dns.set("echo.test", {"127.0.0.1", 60});
    auto instance =
        startedInstance(freedomConfig("", "", "\"127.0.0.1:" + std::to_string(dns.port()) + "\""));
    EXPECT_EQ(test::runTask(echoThrough(*instance, "echo.test", echo.port(), "by name")), "by name");
    EXPECT_EQ(test::runTask(echoThrough(*instance, "nosuch.test", echo.port(), "x")),
              "error: lookup nosuch.test: no address");
    closeInstance(*instance);
}

TEST(Instance, ResolvesOverHttpsThroughItsOwnRouting)
{
    tovra::test::TempDir dir;
    auto pki = tovra::test::makeTestPki(dir.path());
    tovra::test::setEnv("SSL_CERT_FILE", pki.caCert.string());  // the DoH client trusts the test CA
    test::TcpEchoServer echo;
    test::DnsResponder table;
    table.set("doh.test", {"127.0.0.1", 60});
    test::DohServer doh(table, pki.fullChain.string(), pki.serverKey.string());
    auto instance = startedInstance(
        freedomConfig("", "", "\"https://127.0.0.1:" + std::to_string(doh.port()) + "/dns-query\""));
    EXPECT_EQ(test::runTask(echoThrough(*instance, "doh.test", echo.port(), "over https")), "over https");
    EXPECT_GE(doh.queries(), 1);
    EXPECT_EQ(doh.lastPath(), "/dns-query");
    EXPECT_EQ(table.udpQueries(), 0);
    closeInstance(*instance);
}

TEST(Instance, ADialInFlightEndsWhenTheInstanceClosesAndOutlivesIt)
{
    // A DNS server that never answers keeps the dial waiting until the close aborts it.
    asio::io_context silentIo;
    asio::ip::udp::socket silent(silentIo, {asio::ip::make_address("127.0.0.1"), 0});
    auto instance = startedInstance(
        freedomConfig("", "", "\"127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "\""));
    auto strand = asio::make_strand(ioContext());
    auto done = asio::co_spawn(strand, echoThrough(*instance, "slow.test", 80, "x"), asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto started = std::chrono::steady_clock::now();
    closeInstance(*instance);
    instance.reset();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(done.get().rfind("error: ", 0), 0u);
}

TEST(Instance, RoutesByRulesAndBlackholeRefuses)
{
    test::TcpEchoServer echo;
    auto instance =
        startedInstance(freedomConfig("", R"({"type": "field", "port": ")" + std::to_string(echo.port()) +
                                              R"(", "outboundTag": "block"})"));
    EXPECT_EQ(test::runTask(echoThrough(*instance, "127.0.0.1", echo.port(), "x")),
              "error: blocked: 127.0.0.1:" + std::to_string(echo.port()));
    closeInstance(*instance);
}

TEST(Instance, ConnectFailureNamesTheAddress)
{
    int port = tovra::test::freePort();
    auto instance = startedInstance(freedomConfig());
    std::string result = test::runTask(echoThrough(*instance, "127.0.0.1", std::uint16_t(port), "x"));
    EXPECT_EQ(result, "error: connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    closeInstance(*instance);
}

TEST(Instance, WritesFailuresToTheErrorLogAtItsLevel)
{
    tovra::test::TempDir dir;
    int port = tovra::test::freePort();
    auto json = [&](const char* level) {
        return std::string(R"({"log": {"loglevel": ")") + level + R"(", "error": )" +
               nlohmann::json((dir / "xray.log").string()).dump() +
               R"(}, "outbounds": [{"tag": "direct", "protocol": "freedom"}]})";
    };
    auto quiet = startedInstance(json("error"));
    test::runTask(echoThrough(*quiet, "127.0.0.1", std::uint16_t(port), "x"));
    closeInstance(*quiet);
    EXPECT_EQ(tovra::test::readFile(dir / "xray.log"), "");

    auto warning = startedInstance(json("warning"));
    test::runTask(echoThrough(*warning, "127.0.0.1", std::uint16_t(port), "x"));
    closeInstance(*warning);
    std::string log = tovra::test::readFile(dir / "xray.log");
    std::erase(log, '\r');  // a text file: lines end in "\r\n" on Windows
    std::string expected = " [Warning] tcp 127.0.0.1:" + std::to_string(port) +
                           " via direct: connect 127.0.0.1:" + std::to_string(port) + ": " +
                           make_error_code(asio::error::connection_refused).message() +
                           "\n";  // the system's words
    ASSERT_GT(log.size(), expected.size());
    EXPECT_EQ(log.substr(19), expected) << log;  // after "YYYY/MM/DD hh:mm:ss"
}

TEST(Instance, ALogFileThatCannotBeOpenedFailsTheInstance)
{
    auto config = loadConfig(
        R"({"log": {"error": "/nonexistent-dir/xray.log"}, "outbounds": [{"protocol": "freedom"}]})");
    ASSERT_TRUE(config);
    auto instance = createInstance(config.value());
    ASSERT_FALSE(instance);
    EXPECT_EQ(instance.error(), "cannot open log file /nonexistent-dir/xray.log: No such file or directory");
}

// An instance with a SOCKS inbound, a TCP echo server behind it, and a client of the inbound.
struct SocksToEcho
{
    test::TcpEchoServer echo;
    int port = tovra::test::freePort();
    std::shared_ptr<Instance> instance = startedInstance(socksInboundConfig(port));
    SocksClient client{port};
    ~SocksToEcho() { closeInstance(*instance); }
};

TEST(SocksInbound, RelaysAClientToTheDestination)
{
    SocksToEcho s;
    ASSERT_EQ(s.client.connect("127.0.0.1", s.echo.port()), 0);
    EXPECT_EQ(s.client.roundTrip("ping through socks"), "ping through socks");
    std::string big(1 << 20, 'x');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    EXPECT_EQ(s.client.roundTrip(big), big);
}

// Both ways at once, more than the sockets buffer, and each end of stream passed on as a half-close: the
// echo server ends its half only after it has read ours to the end.
TEST(SocksInbound, CarriesMegabytesBothWaysAndPassesEachHalfCloseOn)
{
    SocksToEcho s;
    ASSERT_EQ(s.client.connect("127.0.0.1", s.echo.port()), 0);
    std::string data(8 * 1024 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / 4096);
    const std::string back = s.client.sendAndEndWhileReading(data);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
}

TEST(SocksInbound, ReportsARefusedDestinationInItsReply)
{
    int port = tovra::test::freePort();
    auto instance = startedInstance(socksInboundConfig(port));
    SocksClient client(port);
    EXPECT_EQ(client.connect("blocked.test", 80), 5);
    closeInstance(*instance);
}

TEST(SocksInbound, ChecksTheAccountWhenAskedTo)
{
    test::TcpEchoServer echo;
    int port = tovra::test::freePort();
    auto instance = startedInstance(socksInboundConfig(
        port, R"({"auth": "password", "accounts": [{"user": "alice", "pass": "s3cret"}]})"));
    EXPECT_EQ(SocksClient(port).connect("127.0.0.1", echo.port()), -1) << "no auth offered";
    EXPECT_EQ(SocksClient(port).connect("127.0.0.1", echo.port(), "alice", "wrong"), -1);
    SocksClient good(port);
    ASSERT_EQ(good.connect("127.0.0.1", echo.port(), "alice", "s3cret"), 0);
    EXPECT_EQ(good.roundTrip("authorised"), "authorised");
    closeInstance(*instance);
}

TEST(SocksInbound, ClosingTheInstanceEndsConnectionsInFlight)
{
    test::TcpEchoServer echo;
    int port = tovra::test::freePort();
    auto instance = startedInstance(socksInboundConfig(port));
    SocksClient relayed(port);
    ASSERT_EQ(relayed.connect("127.0.0.1", echo.port()), 0);
    SocksClient idle(port);  // mid-handshake: has not even greeted

    auto started = std::chrono::steady_clock::now();
    closeInstance(*instance);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_TRUE(relayed.endsWithin(std::chrono::milliseconds(2000)));
    EXPECT_TRUE(idle.endsWithin(std::chrono::milliseconds(2000)));
    EXPECT_FALSE(tovra::test::waitForTcpPort(port, std::chrono::milliseconds(100))) << "still listening";
    closeInstance(*instance);  // twice is fine
}

TEST(SocksInbound, AStartThatCannotBindLeavesNothingBehindTheInstance)
{
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto config = loadConfig(socksInboundConfig(taken.local_endpoint().port()));
    ASSERT_TRUE(config);
    for (int i = 0; i < 20; ++i) {
        auto instance = createInstance(config.value());
        ASSERT_TRUE(instance);
        EXPECT_NE(startInstance(*instance.value()).find("listen on 127.0.0.1:"), std::string::npos);
        closeInstance(*instance.value());
    }
    // Whatever the failed starts left queued on the engine's threads runs before this returns.
    std::promise<void> drained;
    asio::post(ioContext(), [&drained] { drained.set_value(); });
    drained.get_future().wait();
}

}  // namespace
}  // namespace tovra::engine
