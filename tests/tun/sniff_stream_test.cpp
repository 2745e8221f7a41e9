#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "engine/config/config.h"
#include "engine/instance/sniffer.h"
#include "engine/transport/tcp_stream.h"
#include "tests/engine/run_task.h"

namespace tovra::engine {
namespace {

namespace ip = asio::ip;

std::string clientHelloRecord(const char* serverName)
{
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), out);
    SSL_set_tlsext_host_name(ssl.get(), serverName);
    SSL_connect(ssl.get());
    std::string hello(std::size_t(BIO_ctrl_pending(out)), '\0');
    BIO_read(out, hello.data(), int(hello.size()));
    return hello;
}

// The client sends its first bytes in pieces with pauses; the sniffer must wait for the whole name.
struct Case
{
    const char* name;
    std::vector<std::string> pieces;
    std::string expectedDomain;
};

TEST(Sniff, ReadsOnUntilTheNameIsCompleteAndForwardsEveryByte)
{
    const std::string hello = clientHelloRecord("late.example.com");
    const std::string get = "GET / HTTP/1.1\r\nHost: slow.example.com\r\n\r\n";
    const Case cases[] = {
        {"tls in two segments", {hello.substr(0, 60), hello.substr(60)}, "late.example.com"},
        {"http in three", {get.substr(0, 2), get.substr(2, 20), get.substr(22)}, "slow.example.com"},
        {"not a known protocol", {"SSH-2.0-x\r\n"}, ""},
    };
    for (const auto& c : cases) {
        ip::tcp::acceptor acceptor(ioContext(), {ip::make_address("127.0.0.1"), 0});
        std::thread client([&] {
            asio::io_context io;
            ip::tcp::socket s(io);
            s.connect(acceptor.local_endpoint());
            for (const auto& piece : c.pieces) {
                asio::write(s, asio::buffer(piece));
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        });
        SniffingConfig sniffing{true, {"http", "tls"}, false};
        Session session;
        session.destination = Destination::fromIp(ip::make_address("192.0.2.1"), 443);
        session.sniffing = &sniffing;
        std::string forwarded;
        test::runTask([&]() -> Task<void> {
            auto executor = co_await asio::this_coro::executor;
            ip::tcp::socket socket(executor);
            co_await acceptor.async_accept(socket, asio::use_awaitable);
            TcpStream stream(std::move(socket));
            auto prefix = co_await sniff(stream, session);
            forwarded.assign(reinterpret_cast<const char*>(prefix.data.get()), prefix.size);
        }());
        client.join();
        EXPECT_EQ(session.destination.domain, c.expectedDomain) << c.name;
        std::string sent;
        for (const auto& p : c.pieces) {
            sent += p;
        }
        EXPECT_EQ(forwarded, sent) << c.name;
    }
}

}  // namespace
}  // namespace tovra::engine
