// The TLS client's stream over a plain TCP connection, against an OpenSSL server on loopback: 8 MiB each
// way at once while the server also writes before it reads, so writes on both sides stall on full socket
// buffers; a close that ends a read in flight, after which the stream refuses further calls; and session
// resumption, per server name and with each ticket once.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/task_group.h"
#include "engine/transport/tcp_stream.h"
#include "engine/transport/tls.h"
#include "tests/engine/local_servers.h"
#include "tests/engine/run_task.h"
#include "tests/support/pki.h"
#include "tests/support/process.h"

namespace tovra::engine {
namespace {

using namespace std::chrono_literals;
using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

std::string randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(random());
    return out;
}

// Sends `out` and reads until end of stream, both at once, on one connection; with nothing to send it
// stays silent.
class TlsBothWaysServer : public test::LocalServer
{
public:
    TlsBothWaysServer(const tovra::test::TestPki& pki, std::string out)
        : _tls(asio::ssl::context::tls_server), _acceptor(_io, {asio::ip::make_address("127.0.0.1"), 0}),
          _out(std::move(out))
    {
        _tls.use_certificate_chain_file(pki.fullChain.string());
        _tls.use_private_key_file(pki.serverKey.string(), asio::ssl::context::pem);
        asio::co_spawn(_io,
                       acceptEach(_acceptor, [this](asio::ip::tcp::socket s) { return serve(std::move(s)); }),
                       asio::detached);
        run();
    }

    std::uint16_t port() const { return _acceptor.local_endpoint().port(); }
    std::future<std::string>& received() { return _receivedFuture; }

private:
    Task<void> serve(asio::ip::tcp::socket socket)
    {
        auto tls = std::make_shared<TlsSocket>(std::move(socket), _tls);
        error_code ec;
        co_await tls->async_handshake(TlsSocket::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
        if (!_out.empty())
            asio::co_spawn(_io, send(tls), asio::detached);
        std::string in;
        co_await asio::async_read(*tls, asio::dynamic_buffer(in),
                                  asio::redirect_error(asio::use_awaitable, ec));
        _received.set_value(std::move(in));
    }

    Task<void> send(std::shared_ptr<TlsSocket> tls)
    {
        error_code ec;
        co_await asio::async_write(*tls, asio::buffer(_out), asio::redirect_error(asio::use_awaitable, ec));
        // A TLS shutdown would read as well, beside the read in flight: the TCP half-close ends the stream.
        tls->next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }

    asio::ssl::context _tls;
    asio::ip::tcp::acceptor _acceptor;
    std::string _out;
    std::promise<std::string> _received;
    std::future<std::string> _receivedFuture = _received.get_future();
};

// Greets every connection with "hi" and an end of stream, noting whether its handshake resumed a session.
// One ticket per connection, so that a test can tell tickets apart.
class TlsGreetingServer : public test::LocalServer
{
public:
    explicit TlsGreetingServer(const tovra::test::TestPki& pki)
        : _tls(asio::ssl::context::tls_server), _acceptor(_io, {asio::ip::make_address("127.0.0.1"), 0})
    {
        _tls.use_certificate_chain_file(pki.fullChain.string());
        _tls.use_private_key_file(pki.serverKey.string(), asio::ssl::context::pem);
        SSL_CTX_set_num_tickets(_tls.native_handle(), 1);
        asio::co_spawn(_io,
                       acceptEach(_acceptor, [this](asio::ip::tcp::socket s) { return serve(std::move(s)); }),
                       asio::detached);
        run();
    }

    std::uint16_t port() const { return _acceptor.local_endpoint().port(); }
    std::vector<bool> resumed()
    {
        std::lock_guard lock(_mutex);
        return _resumed;
    }

private:
    Task<void> serve(asio::ip::tcp::socket socket)
    {
        TlsSocket tls(std::move(socket), _tls);
        error_code ec;
        co_await tls.async_handshake(TlsSocket::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
        {
            std::lock_guard lock(_mutex);
            _resumed.push_back(SSL_session_reused(tls.native_handle()) == 1);
        }
        co_await asio::async_write(tls, asio::buffer("hi", 2), asio::redirect_error(asio::use_awaitable, ec));
        tls.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        char rest[64];
        co_await tls.async_read_some(asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::ssl::context _tls;
    asio::ip::tcp::acceptor _acceptor;
    std::mutex _mutex;
    std::vector<bool> _resumed;
};

Task<Result<StreamPtr>> dial(std::uint16_t port, TaskGroup& tasks, std::shared_ptr<TlsClient> client,
                             std::string serverHost = "127.0.0.1")
{
    std::vector<asio::ip::address> loopback;
    loopback.push_back(asio::ip::make_address("127.0.0.1"));
    auto raw = co_await connectTcp(loopback, port, tasks);
    if (!raw)
        co_return raw;
    co_return co_await client->connect(std::move(raw.value()), std::move(serverHost));
}

class TlsStreamTest : public ::testing::Test
{
protected:
    std::shared_ptr<TlsClient> client(const std::string& serverName)
    {
        TlsOptions options;
        options.serverName = serverName;
        options.caFiles = {pki.caCert.string()};
        auto created = TlsClient::create(options);
        EXPECT_TRUE(created) << created.error();
        return created ? created.value() : nullptr;
    }

    StreamPtr connect(std::uint16_t port, std::shared_ptr<TlsClient> through = nullptr,
                      std::string serverHost = "127.0.0.1")
    {
        auto stream = test::runTask(dial(port, tasks, through ? through : client("localhost"), serverHost));
        EXPECT_TRUE(stream) << stream.error();
        return stream ? std::move(stream.value()) : nullptr;
    }

    tovra::test::TempDir dir;
    tovra::test::TestPki pki = tovra::test::makeTestPki(dir.path());
    TaskGroup tasks;
};

Task<error_code> writeAndEnd(Stream& stream, const std::string& data)
{
    const auto w = co_await stream.writeAll(asio::buffer(data));
    co_return w.ec ? w.ec : co_await stream.shutdownWrite();
}

Task<std::string> readToEnd(Stream& stream)
{
    std::string in;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        const auto r = co_await stream.readSome(asio::buffer(buffer));
        in.append(buffer.data(), r.bytes);
        if (r.ec)
            co_return in;
    }
}

TEST_F(TlsStreamTest, CarriesEightMiBEachWayAtOnceThroughFullSocketBuffers)
{
    const std::string up = randomBytes(8 * 1024 * 1024 + 5, 1), down = randomBytes(8 * 1024 * 1024 + 7, 2);
    TlsBothWaysServer server(pki, down);
    StreamPtr stream = connect(server.port());
    ASSERT_TRUE(stream);
    auto wrote = asio::co_spawn(stream->executor(), writeAndEnd(*stream, up), asio::use_future);
    auto read = asio::co_spawn(stream->executor(), readToEnd(*stream), asio::use_future);
    ASSERT_EQ(wrote.wait_for(120s), std::future_status::ready);
    ASSERT_EQ(read.wait_for(120s), std::future_status::ready);
    EXPECT_FALSE(wrote.get());
    const std::string got = read.get();
    EXPECT_EQ(got.size(), down.size());
    EXPECT_TRUE(got == down);
    ASSERT_EQ(server.received().wait_for(120s), std::future_status::ready);
    const std::string arrived = server.received().get();
    EXPECT_EQ(arrived.size(), up.size());
    EXPECT_TRUE(arrived == up);
    asio::post(stream->executor(), asio::use_future([&stream] { stream->close(); })).wait();
}

TEST_F(TlsStreamTest, CloseEndsAReadInFlightAndTheStreamRefusesMore)
{
    TlsBothWaysServer server(pki, "");
    StreamPtr stream = connect(server.port());
    ASSERT_TRUE(stream);
    std::string buffer(1024, '\0');
    auto read = asio::co_spawn(stream->executor(), stream->readSome(asio::buffer(buffer)), asio::use_future);
    EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout);
    asio::post(stream->executor(), asio::use_future([&stream] { stream->close(); })).wait();
    ASSERT_EQ(read.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(read.get().ec);
    EXPECT_TRUE(test::runTask(stream->readSome(asio::buffer(buffer))).ec);
    EXPECT_TRUE(test::runTask(stream->writeAll(asio::buffer(buffer))).ec);
}

TEST_F(TlsStreamTest, LaterConnectionsResumeUnderTheSameNameUsingEachTicketOnce)
{
    TlsGreetingServer server(pki);
    auto tls = client("");  // the name checked is then the address dialled
    // Reading to the end takes in the ticket that the server sends after the handshake.
    const auto greeted = [&](const std::string& serverHost) {
        StreamPtr stream = connect(server.port(), tls, serverHost);
        return stream && test::runTask(readToEnd(*stream)) == "hi";
    };
    EXPECT_TRUE(greeted("localhost"));
    EXPECT_TRUE(greeted("localhost"));
    EXPECT_TRUE(greeted("peer.test"));
    // The one ticket there is goes to the first of two connections open at once.
    StreamPtr first = connect(server.port(), tls, "localhost");
    StreamPtr second = connect(server.port(), tls, "localhost");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(test::runTask(readToEnd(*first)), "hi");
    EXPECT_EQ(test::runTask(readToEnd(*second)), "hi");
    EXPECT_EQ(server.resumed(), (std::vector<bool>{false, true, false, true, false}));
}

}  // namespace
}  // namespace tovra::engine
