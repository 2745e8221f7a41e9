#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "engine/config/config.h"
#include "engine/engine.h"
#include "engine/instance/instance.h"
#include "engine/transport/tcp_stream.h"
#include "tests/engine/local_servers.h"

namespace tovra::engine {
namespace {

// Hands one accepted connection to the dispatcher as an inbound would, with sniffing on, and gives
// the client side to the test.
class SniffingRelay : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto config = loadConfig(R"({"log": {"loglevel": "none"},
            "outbounds": [{"tag": "direct", "protocol": "freedom"}, {"tag": "block", "protocol": "blackhole"}],
            "routing": {"rules": [{"type": "field", "domain": ["full:blocked.test"], "outboundTag": "block"}]}})",
                                 LoadOptions{});
        ASSERT_TRUE(config) << config.error();
        instance = std::make_unique<Instance>(config.value());
        sniffing.enabled = true;
        sniffing.destOverride = {"http", "tls"};
        sniffing.routeOnly = true;
    }

    void TearDown() override
    {
        if (instance)
            instance->close();
    }

    // A connection whose server side is relayed by the dispatcher towards 127.0.0.1:`port`.
    asio::ip::tcp::socket relayedConnection(std::uint16_t port)
    {
        asio::ip::tcp::acceptor acceptor(ioContext(), {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        auto strand = asio::make_strand(ioContext());
        asio::ip::tcp::socket server(strand);
        acceptor.accept(server);
        Session session;
        session.destination = Destination::parse("127.0.0.1", port);
        session.sniffing = &sniffing;
        instance->tasks().spawn(
            strand,
            instance->dispatcher().relay(std::move(session), std::make_unique<TcpStream>(std::move(server))));
        return client;
    }

    static std::string readAll(asio::ip::tcp::socket& socket)
    {
        std::string out;
        char buffer[4096];
        error_code ec;
        for (;;) {
            std::size_t n = socket.read_some(asio::buffer(buffer), ec);
            if (ec)
                return out;
            out.append(buffer, n);
        }
    }

    asio::io_context io;
    SniffingConfig sniffing;
    std::unique_ptr<Instance> instance;
};

TEST_F(SniffingRelay, TheHostInsideTheRequestDecidesTheRoute)
{
    test::TcpEchoServer echo;
    const std::string blocked = "GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n";
    auto first = relayedConnection(echo.port());
    asio::write(first, asio::buffer(blocked));
    EXPECT_EQ(readAll(first), "") << "the blackhole closes the connection";

    // routeOnly: the name only routes; the connection still goes to the address asked for.
    const std::string allowed = "GET / HTTP/1.1\r\nHost: allowed.test\r\n\r\n";
    auto second = relayedConnection(echo.port());
    asio::write(second, asio::buffer(allowed));
    second.shutdown(asio::ip::tcp::socket::shutdown_send);
    EXPECT_EQ(readAll(second), allowed) << "the sniffed bytes are sent on first";
}

TEST_F(SniffingRelay, AClientThatWaitsForTheServerIsNotHeldUp)
{
    test::TcpEchoServer echo;
    auto client = relayedConnection(echo.port());
    // Nothing sent: after the short sniffing wait the relay dials anyway and carries later bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    asio::write(client, asio::buffer("late", 4));
    std::string back(4, '\0');
    asio::read(client, asio::buffer(back));
    EXPECT_EQ(back, "late");
}

}  // namespace
}  // namespace tovra::engine
