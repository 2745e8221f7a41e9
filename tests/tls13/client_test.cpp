// Our TLS 1.3 client against libssl's server: handshakes (with HelloRetryRequest), ALPN, records both
// ways, reads that take every record already received, KeyUpdate from either side, close_notify, an
// untrusted certificate and the handshake deadline; and an answer in TLS 1.2, from an old server or one
// that marks it as a downgrade.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/tls13/client_stream.h"
#include "engine/transport/tcp_stream.h"
#include "tests/engine/run_task.h"
#include "tests/support/process.h"
#include "tests/tls13/tls_peer.h"

#include <thread>

namespace tovra::engine::tls13 {
namespace {

using tovra::test::TlsPeer;
using tovra::test::TlsPeerOptions;

class Tls13Client : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { pki = tovra::test::makeTestPki(dir.path()); }

    static Task<Result<std::unique_ptr<ClientStream>>> connect(int port, ClientOptions options,
                                                               std::string checkName = "peer.test")
    {
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        error_code ec;
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)},
                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return Result<std::unique_ptr<ClientStream>>::failure(ec.message());
        CheckedHooks hooks(
            caCertificateCheck(loadTrustStore(false, {pki.caCert.string()}).value(), checkName));
        co_return co_await connectClient(std::make_unique<TcpStream>(std::move(socket)), options, hooks);
    }

    // Sends `total` bytes in slices and reads each echo back; gives what came back.
    static Task<std::string> echo(ClientStream& stream, std::size_t total, bool updateEachSlice = false)
    {
        std::string sent(total, '\0'), got;
        for (std::size_t i = 0; i < total; ++i)
            sent[i] = static_cast<char>(i * 131 + (i >> 9));
        std::vector<char> buf(70000);
        for (std::size_t at = 0; at < total;) {
            const std::size_t n = std::min<std::size_t>(40000, total - at);
            if (updateEachSlice)
                stream.updateKeys(true);
            if ((co_await stream.writeAll(asio::buffer(sent.data() + at, n))).ec)
                break;
            at += n;
            while (got.size() < at) {
                const IoResult r = co_await stream.readSome(asio::buffer(buf));
                if (r.ec)
                    co_return got;
                got.append(buf.data(), r.bytes);
            }
        }
        co_return got == sent ? std::string("same") : std::string("differs");
    }

    static inline tovra::test::TempDir dir;
    static inline tovra::test::TestPki pki;
};

TEST_F(Tls13Client, HandshakesAndEchoesWithEachGroupTheServerMayInsistOn)
{
    struct Case
    {
        const char* serverGroups;
        const char* fingerprint;
        std::uint16_t group;
        bool retried;
    };
    for (const Case c :
         {Case{"X25519:P-256", "chrome", kGroupX25519, false}, Case{"P-256", "chrome", kGroupP256, true},
          Case{"P-384", "chrome", kGroupP384, true}, Case{"P-384", "firefox", kGroupP384, true}}) {
        TlsPeer peer(pki, TlsPeerOptions{.groups = c.serverGroups});
        auto outcome = engine::test::runTask([&]() -> Task<std::string> {
            const ClientOptions options{.serverName = "peer.test"};
            auto stream = co_await connect(peer.port(), options);
            if (!stream)
                co_return stream.error();
            const HandshakeResult& h = stream.value()->handshake();
            if (h.group != c.group || h.retried != c.retried || !h.untrusted.empty())
                co_return "group " + std::to_string(h.group) + " retried " + std::to_string(h.retried) + " " +
                    h.untrusted;
            co_return co_await echo(*stream.value(), 300000);
        }());
        EXPECT_EQ(outcome, "same") << c.serverGroups;
    }
}

TEST_F(Tls13Client, EveryFingerprintCompletesAHandshakeAndGetsTheProtocolTheServerPicks)
{
    TlsPeer peer(pki, TlsPeerOptions{.alpn = "http/1.1"});
    for (std::string_view fp : fingerprintNames()) {
        auto outcome = engine::test::runTask([&]() -> Task<std::string> {
            const ClientOptions options{.serverName = "peer.test", .shape = helloShape(fp)};
            auto stream = co_await connect(peer.port(), options);
            if (!stream)
                co_return stream.error();
            co_return stream.value()->alpn() + " " + co_await echo(*stream.value(), 1000);
        }());
        // "randomizednoalpn" offers no protocol, so the server picks none.
        EXPECT_EQ(outcome, fp == "randomizednoalpn" ? " same" : "http/1.1 same") << fp;
    }
}

TEST_F(Tls13Client, KeyUpdatesEitherWayKeepTheRecordsFlowing)
{
    TlsPeer peer(pki, TlsPeerOptions{.keyUpdateEachEcho = true});
    auto outcome = engine::test::runTask([&]() -> Task<std::string> {
        const ClientOptions options{.serverName = "peer.test"};
        auto stream = co_await connect(peer.port(), options);
        if (!stream)
            co_return stream.error();
        co_return co_await echo(*stream.value(), 400000, true);
    }());
    EXPECT_EQ(outcome, "same");
    EXPECT_EQ(peer.echoed(), 400000u);
}

TEST_F(Tls13Client, AReadTakesEveryRecordAlreadyHereUnlessToldToStopAtEach)
{
    TlsPeer peer(pki, TlsPeerOptions{.recordSize = 512});
    for (const bool oneAtATime : {false, true}) {
        const auto read = engine::test::runTask([&]() -> Task<std::size_t> {
            const ClientOptions options{.serverName = "peer.test"};
            auto stream = co_await connect(peer.port(), options);
            if (!stream)
                co_return 0;
            if (oneAtATime)
                stream.value()->readOneRecordAtATime();
            const std::string sent(8192, 'x');
            const std::size_t before = peer.echoed();
            if ((co_await stream.value()->writeAll(asio::buffer(sent))).ec)
                co_return 0;
            // Once the server has written the whole echo, all 16 records wait in the socket.
            asio::steady_timer pause(co_await asio::this_coro::executor);
            for (int i = 0; i < 20000 && peer.echoed() < before + sent.size(); ++i) {
                pause.expires_after(std::chrono::milliseconds(1));
                co_await pause.async_wait(asio::use_awaitable);
            }
            std::vector<char> buf(64 * 1024);
            co_return (co_await stream.value()->readSome(asio::buffer(buf))).bytes;
        }());
        EXPECT_EQ(read, oneAtATime ? 512u : 8192u) << oneAtATime;
    }
}

TEST_F(Tls13Client, CloseNotifyEndsTheStreamBothWays)
{
    TlsPeer peer(pki, TlsPeerOptions{});
    auto outcome = engine::test::runTask([&]() -> Task<std::string> {
        const ClientOptions options{.serverName = "peer.test"};
        auto stream = co_await connect(peer.port(), options);
        if (!stream)
            co_return stream.error();
        ClientStream& s = *stream.value();
        if (co_await echo(s, 10) != "same" || co_await s.shutdownWrite())
            co_return "echo or shutdown failed";
        char b[16];
        const IoResult r = co_await s.readSome(asio::buffer(b));
        co_return r.ec == asio::error::eof ? "eof" : r.ec.message() + " " + s.failure();
    }());
    EXPECT_EQ(outcome, "eof");
}

TEST_F(Tls13Client, AnUntrustedNameStillHandshakesButSaysWhy)
{
    TlsPeer peer(pki, TlsPeerOptions{});
    auto outcome = engine::test::runTask([&]() -> Task<std::string> {
        const ClientOptions options{.serverName = "other.test"};
        auto stream = co_await connect(peer.port(), options, "other.test");
        if (!stream)
            co_return stream.error();
        co_return stream.value()->handshake().untrusted;
    }());
    EXPECT_NE(outcome.find("hostname mismatch"), std::string::npos) << outcome;
}

TEST_F(Tls13Client, AServerThatNeverAnswersHitsTheHandshakeDeadline)
{
    TlsPeer peer(pki, TlsPeerOptions{.silent = true});
    auto outcome = engine::test::runTask([&]() -> Task<std::string> {
        const ClientOptions options{.serverName = "peer.test",
                                    .handshakeLimit = std::chrono::milliseconds(300)};
        auto stream = co_await connect(peer.port(), options);
        co_return stream ? std::string("connected") : stream.error();
    }());
    EXPECT_EQ(outcome, "tls: handshake timed out");
}

// One connection: reads the ClientHello, answers with a TLS 1.2 ServerHello whose random ends as given.
class Tls12Answer
{
public:
    explicit Tls12Answer(Bytes randomEnd)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        port = tovra::test::bindLoopback(_fd);
        ::listen(_fd, 1);
        ByteVector body;
        WireWriter w(body);
        w.u16(0x0303);
        w.bytes(ByteVector(32 - randomEnd.size(), 7));
        w.bytes(randomEnd);
        w.vector(1, ByteVector(32, 9));  // a session id of its own
        w.u16(0xc02b);
        w.u8(0);
        ByteVector record;
        WireWriter r(record);
        r.u8(22);
        r.u16(0x0303);
        const std::size_t length = r.open(2);
        r.u8(2);  // ServerHello
        r.vector(3, body);
        r.close(length, 2);
        _thread = std::thread([this, record] {
            const int c = ::accept(_fd, nullptr, nullptr);
            char hello[4096];
            if (c >= 0 && ::read(c, hello, sizeof hello) > 0 && ::write(c, record.data(), record.size()) > 0)
                ::read(c, hello, sizeof hello);  // until the client goes
            ::close(c);
        });
    }
    ~Tls12Answer()
    {
        ::shutdown(_fd, SHUT_RDWR);
        _thread.join();
        ::close(_fd);
    }
    int port = 0;

private:
    int _fd = -1;
    std::thread _thread;
};

TEST_F(Tls13Client, ATls12AnswerIsToldApartFromADowngradeMarkedOne)
{
    const std::uint8_t plain[] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::uint8_t marked[] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
    const std::pair<Bytes, std::string> cases[] = {
        {plain, std::string(kOlderTlsAnswer)},
        {marked, "tls: the server's answer says our hello was downgraded on the way"},
    };
    for (const auto& [randomEnd, expected] : cases) {
        Tls12Answer server(randomEnd);
        auto outcome = engine::test::runTask([&]() -> Task<std::string> {
            const ClientOptions options{.serverName = "peer.test"};
            auto stream = co_await connect(server.port, options);
            co_return stream ? std::string("connected") : stream.error();
        }());
        EXPECT_EQ(outcome, expected);
    }
}

}  // namespace
}  // namespace tovra::engine::tls13
