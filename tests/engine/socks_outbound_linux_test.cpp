#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/instance/instance.h"
#include "tests/engine/local_servers.h"
#include "tests/engine/run_task.h"
#include "tests/support/process.h"

namespace tovra::engine {
namespace {

// A real SOCKS5 server with a password, started for each test.
class SocksOutbound : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!tovra::test::haveProgram("microsocks"))
            GTEST_SKIP() << "microsocks is not installed (deps/peers.txt)";
        port = tovra::test::freePort();
        server = std::make_unique<tovra::test::ChildProcess>(
            std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "bob",
                                     "-P", "hunter2"},
            dir / "microsocks.log");
        ASSERT_TRUE(tovra::test::waitForTcpPort(port)) << server->log();
    }

    std::shared_ptr<Instance> instanceWith(const std::string& settings)
    {
        auto config = loadConfig(R"({"log": {"loglevel": "none"}, "outbounds": [
            {"tag": "proxy", "protocol": "socks", "settings": )" +
                                 settings + "}]}");
        if (!config)
            throw std::runtime_error(config.error());
        auto instance = createInstance(config.value());
        if (!instance || !startInstance(*instance.value()).empty())
            throw std::runtime_error("instance did not start");
        return instance.value();
    }

    static Task<std::string> echo(Instance& instance, std::uint16_t port, std::string text)
    {
        auto stream = co_await dial(instance, "127.0.0.1", port);
        if (!stream)
            co_return "error: " + stream.error();
        StreamPtr s = std::move(stream.value());
        co_await s->writeAll(asio::buffer(text));
        std::string back(text.size(), '\0');
        std::size_t got = 0;
        while (got < back.size()) {
            IoResult r = co_await s->readSome(asio::buffer(back.data() + got, back.size() - got));
            if (r.ec)
                break;
            got += r.bytes;
        }
        s->close();
        back.resize(got);
        co_return back;
    }

    tovra::test::TempDir dir;
    int port = 0;
    std::unique_ptr<tovra::test::ChildProcess> server;
};

TEST_F(SocksOutbound, LogsInWithUserAndPasswordInEitherSettingsForm)
{
    test::TcpEchoServer target;
    auto linkForm = instanceWith(R"({"address": "127.0.0.1", "port": )" + std::to_string(port) +
                                 R"(, "user": "bob", "pass": "hunter2"})");
    EXPECT_EQ(test::runTask(echo(*linkForm, target.port(), "via microsocks")), "via microsocks");
    closeInstance(*linkForm);

    auto serversForm =
        instanceWith(R"({"servers": [{"address": "127.0.0.1", "port": )" + std::to_string(port) +
                     R"(, "users": [{"user": "bob", "pass": "hunter2"}]}]})");
    EXPECT_EQ(test::runTask(echo(*serversForm, target.port(), "second form")), "second form");
    closeInstance(*serversForm);
}

TEST_F(SocksOutbound, AWrongPasswordIsReportedAsAnAuthenticationFailure)
{
    test::TcpEchoServer target;
    auto instance = instanceWith(R"({"address": "127.0.0.1", "port": )" + std::to_string(port) +
                                 R"(, "user": "bob", "pass": "wrong"})");
    EXPECT_EQ(test::runTask(echo(*instance, target.port(), "x")),
              "error: socks server 127.0.0.1:" + std::to_string(port) + ": authentication failed");
    closeInstance(*instance);
}

TEST_F(SocksOutbound, NoCredentialsAgainstAServerThatWantsThemFailsClearly)
{
    test::TcpEchoServer target;
    auto instance = instanceWith(R"({"address": "127.0.0.1", "port": )" + std::to_string(port) + "}");
    EXPECT_EQ(test::runTask(echo(*instance, target.port(), "x")),
              "error: socks server 127.0.0.1:" + std::to_string(port) + ": authentication required");
    closeInstance(*instance);
}

TEST(SocksOutboundConfig, NeedsAnAddressAndAPort)
{
    auto noAddress = loadConfig(R"({"outbounds": [{"protocol": "socks", "settings": {"port": 1080}}]})");
    ASSERT_FALSE(noAddress);
    EXPECT_EQ(noAddress.error(), "outbounds[0].settings.address: missing");
    auto badPort = loadConfig(
        R"({"outbounds": [{"protocol": "socks", "settings": {"servers": [{"address": "h", "port": true}]}}]})");
    ASSERT_FALSE(badPort);
    EXPECT_EQ(badPort.error(), "outbounds[0].settings.servers[0].port: expected integer");
}

}  // namespace
}  // namespace tovra::engine

namespace tovra::engine {
namespace {

// UDP ASSOCIATE against dante (microsocks has no UDP). Dante needs root for its privileged user.
TEST(SocksOutboundUdp, CarriesDatagramsThroughTheServersRelay)
{
    if (!tovra::test::haveProgram("danted"))
        GTEST_SKIP() << "dante-server is not installed (deps/peers.txt)";
    if (geteuid() != 0)
        GTEST_SKIP() << "danted needs root for its privileged user";
    tovra::test::TempDir dir;
    int port = tovra::test::freePort();
    tovra::test::writeFile(
        dir / "danted.conf",
        "logoutput: " + (dir / "danted.log").string() +
            "\ninternal: 127.0.0.1 port = " + std::to_string(port) +
            "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
            "user.privileged: root\nuser.unprivileged: nobody\n"
            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
            "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n");
    tovra::test::ChildProcess dante(
        {"danted", "-f", (dir / "danted.conf").string(), "-p", (dir / "danted.pid").string()},
        dir / "danted.out");
    ASSERT_TRUE(tovra::test::waitForTcpPort(port)) << dante.log();

    test::UdpEchoServer echo;
    auto config = loadConfig(R"({"log": {"loglevel": "none"}, "outbounds": [{"protocol": "socks",
        "settings": {"address": "127.0.0.1", "port": )" +
                             std::to_string(port) + "}}]}");
    ASSERT_TRUE(config) << config.error();
    auto instance = createInstance(config.value());
    ASSERT_TRUE(instance) << instance.error();

    auto roundTrip = [](Instance& i, std::uint16_t echoPort) -> Task<std::string> {
        Session session;
        session.destination = Destination::parse("127.0.0.1", echoPort, Network::udp);
        auto conn = co_await i.dispatcher().openPacket(session);
        if (!conn)
            co_return "error: " + conn.error();
        PacketConnPtr c = std::move(conn.value());
        if (co_await c->sendTo(asio::buffer("datagram", 8), session.destination))
            co_return "error: send";
        char buffer[64];
        Destination from;
        IoResult r = co_await c->receiveFrom(asio::buffer(buffer), from);
        c->close();
        if (r.ec)
            co_return "error: " + r.ec.message();
        co_return std::string(buffer, r.bytes) + " from " + from.text();
    };
    EXPECT_EQ(test::runTask(roundTrip(*instance.value(), echo.port())),
              "datagram from 127.0.0.1:" + std::to_string(echo.port()));
    closeInstance(*instance.value());
}

}  // namespace
}  // namespace tovra::engine
