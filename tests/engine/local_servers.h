#pragma once

// Loopback servers that engine tests talk to, each on its own I/O thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/dns/message.h"
#include "engine/stream.h"

namespace tovra::engine::test {

class LocalServer
{
public:
    ~LocalServer() { stop(); }

    void stop()
    {
        _io.stop();
        if (_thread.joinable())
            _thread.join();
    }

protected:
    void run()
    {
        _thread = std::thread([this] { _io.run(); });
    }

    // Hands every connection the acceptor takes to `serve`, each in its own coroutine.
    template <class Serve>
    Task<void> acceptEach(asio::ip::tcp::acceptor& acceptor, Serve serve)
    {
        for (;;) {
            error_code ec;
            auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return;
            asio::co_spawn(_io, serve(std::move(socket)), asio::detached);
        }
    }

    // Answers every datagram of up to `maxSize` bytes with what `reply` makes of it.
    template <class Reply>
    static Task<void> answerEach(asio::ip::udp::socket& socket, std::size_t maxSize, Reply reply)
    {
        std::string buffer(maxSize, '\0');
        for (;;) {
            asio::ip::udp::endpoint from;
            error_code ec;
            const std::size_t n = co_await socket.async_receive_from(
                asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return;
            const std::string answer = reply(std::string_view(buffer.data(), n));
            co_await socket.async_send_to(asio::buffer(answer), from,
                                          asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    asio::io_context _io;
    std::thread _thread;
};

// Echoes every byte back; with `sink`, swallows them instead and counts.
class TcpEchoServer : public LocalServer
{
public:
    explicit TcpEchoServer(bool sink = false)
        : _sink(sink), _acceptor(_io, {asio::ip::make_address("127.0.0.1"), 0})
    {
        asio::co_spawn(_io,
                       acceptEach(_acceptor, [this](asio::ip::tcp::socket s) { return serve(std::move(s)); }),
                       asio::detached);
        run();
    }

    std::uint16_t port() const { return _acceptor.local_endpoint().port(); }
    std::uint64_t received() const { return _received; }

private:
    Task<void> serve(asio::ip::tcp::socket socket)
    {
        std::string buffer(256 * 1024, '\0');
        for (;;) {
            error_code ec;
            std::size_t n = co_await socket.async_read_some(asio::buffer(buffer),
                                                            asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                break;
            _received += n;
            if (!_sink)
                co_await asio::async_write(socket, asio::buffer(buffer.data(), n),
                                           asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                break;
        }
        error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }

    bool _sink;
    std::atomic<std::uint64_t> _received{0};
    asio::ip::tcp::acceptor _acceptor;
};

// Sends every datagram back to where it came from.
class UdpEchoServer : public LocalServer
{
public:
    UdpEchoServer() : _socket(_io, {asio::ip::make_address("127.0.0.1"), 0})
    {
        asio::co_spawn(
            _io, answerEach(_socket, 65536, [](std::string_view datagram) { return std::string(datagram); }),
            asio::detached);
        run();
    }

    std::uint16_t port() const { return _socket.local_endpoint().port(); }

private:
    asio::ip::udp::socket _socket;
};

// Answers A queries from a table (name → address and TTL) over UDP, and over TCP on the same port.
// Names in `truncate` get an empty, truncated UDP answer, so the client must ask again over TCP.
class DnsResponder : public LocalServer
{
public:
    struct Answer
    {
        std::string ip;
        std::uint32_t ttl;
    };

    DnsResponder() : _udp(_io), _tcp(_io)
    {
        // TCP on the port number the system gave the UDP socket; another one when that is taken.
        for (int attempt = 0;; ++attempt) {
            _udp = asio::ip::udp::socket(_io, {asio::ip::make_address("127.0.0.1"), 0});
            asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), _udp.local_endpoint().port());
            error_code ec;
            _tcp = asio::ip::tcp::acceptor(_io);
            _tcp.open(at.protocol());
            _tcp.bind(at, ec);
            if (!ec) {
                _tcp.listen();
                break;
            }
            if (attempt == 50)
                throw std::runtime_error("no port free for both UDP and TCP");
        }
        asio::co_spawn(_io,
                       answerEach(_udp, 1500,
                                  [this](std::string_view query) {
                                      ++_udpQueries;
                                      return answer(query, true);
                                  }),
                       asio::detached);
        asio::co_spawn(_io, serveTcp(), asio::detached);
        run();
    }

    std::uint16_t port() const { return _udp.local_endpoint().port(); }

    void set(const std::string& name, Answer answer, bool truncate = false)
    {
        std::lock_guard lock(_mutex);
        _answers[name] = {answer, truncate};
    }
    int udpQueries() const { return _udpQueries; }
    int tcpQueries() const { return _tcpQueries; }

    // The reply to a wire-form query, as this responder's table says.
    std::string answer(std::string_view query, bool overUdp)
    {
        // The question: name labels from byte 12, then type and class.
        std::string name;
        std::size_t p = 12;
        while (p < query.size() && query[p] != 0) {
            std::size_t len = std::uint8_t(query[p]);
            if (!name.empty())
                name += '.';
            name.append(query.substr(p + 1, len));
            p += 1 + len;
        }
        std::size_t questionEnd = p + 5;
        std::uint16_t type = std::uint16_t((std::uint8_t(query[p + 1]) << 8) | std::uint8_t(query[p + 2]));
        std::string reply(query.substr(0, questionEnd));
        reply[2] = char(0x81);  // response, RD
        reply[3] = char(0x80);  // RA, no error
        std::lock_guard lock(_mutex);
        auto it = _answers.find(name);
        if (it == _answers.end()) {
            reply[3] = char(0x83);  // name does not exist
            return reply;
        }
        if (overUdp && it->second.second) {
            reply[2] = char(0x83);  // truncated
            return reply;
        }
        if (type != 1)
            return reply;  // no data of that type
        reply[7] = 1;      // one answer
        reply += std::string("\xc0\x0c\x00\x01\x00\x01", 6);
        std::uint32_t ttl = it->second.first.ttl;
        reply += char(ttl >> 24);
        reply += char(ttl >> 16);
        reply += char(ttl >> 8);
        reply += char(ttl);
        reply += std::string("\x00\x04", 2);
        auto bytes = asio::ip::make_address_v4(it->second.first.ip).to_bytes();
        reply.append(reinterpret_cast<const char*>(bytes.data()), 4);
        return reply;
    }

private:
    Task<void> serveTcp()
    {
        for (;;) {
            error_code ec;
            auto socket = co_await _tcp.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return;
            std::uint8_t length[2];
            co_await asio::async_read(socket, asio::buffer(length),
                                      asio::redirect_error(asio::use_awaitable, ec));
            std::string query(std::size_t((length[0] << 8) | length[1]), '\0');
            co_await asio::async_read(socket, asio::buffer(query),
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                continue;
            ++_tcpQueries;
            std::string reply = answer(query, false);
            std::string framed{char(reply.size() >> 8), char(reply.size() & 0xff)};
            framed += reply;
            co_await asio::async_write(socket, asio::buffer(framed),
                                       asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    asio::ip::udp::socket _udp;
    asio::ip::tcp::acceptor _tcp;
    std::mutex _mutex;
    std::map<std::string, std::pair<Answer, bool>> _answers;
    std::atomic<int> _udpQueries{0};
    std::atomic<int> _tcpQueries{0};
};

}  // namespace tovra::engine::test

namespace tovra::engine::test {

// DNS over HTTPS (HTTP/1.1 POST) with the test PKI's certificate, answering from a DnsResponder's table.
class DohServer : public LocalServer
{
public:
    DohServer(DnsResponder& table, const std::string& chainFile, const std::string& keyFile)
        : _table(table), _tls(asio::ssl::context::tls_server),
          _acceptor(_io, {asio::ip::make_address("127.0.0.1"), 0})
    {
        _tls.use_certificate_chain_file(chainFile);
        _tls.use_private_key_file(keyFile, asio::ssl::context::pem);
        asio::co_spawn(_io,
                       acceptEach(_acceptor, [this](asio::ip::tcp::socket s) { return serve(std::move(s)); }),
                       asio::detached);
        run();
    }

    std::uint16_t port() const { return _acceptor.local_endpoint().port(); }
    int queries() const { return _queries; }
    std::string lastPath() const
    {
        std::lock_guard lock(_mutex);
        return _lastPath;
    }

private:
    Task<void> serve(asio::ip::tcp::socket socket)
    {
        asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), _tls);
        error_code ec;
        co_await tls.async_handshake(asio::ssl::stream_base::server,
                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
        std::string request;
        co_await asio::async_read_until(tls, asio::dynamic_buffer(request), "\r\n\r\n",
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
        auto headEnd = request.find("\r\n\r\n") + 4;
        auto at = request.find("Content-Length: ");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
        if (request.size() < headEnd + length)
            co_await asio::async_read(tls, asio::dynamic_buffer(request),
                                      asio::transfer_exactly(headEnd + length - request.size()),
                                      asio::redirect_error(asio::use_awaitable, ec));
        {
            std::lock_guard lock(_mutex);
            _lastPath = request.substr(5, request.find(' ', 5) - 5);
        }
        ++_queries;
        std::string reply = _table.answer(std::string_view(request).substr(headEnd, length), false);
        std::string response =
            "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " +
            std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
        co_await asio::async_write(tls, asio::buffer(response),
                                   asio::redirect_error(asio::use_awaitable, ec));
        co_await tls.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }

    DnsResponder& _table;
    asio::ssl::context _tls;
    asio::ip::tcp::acceptor _acceptor;
    mutable std::mutex _mutex;
    std::string _lastPath;
    std::atomic<int> _queries{0};
};

}  // namespace tovra::engine::test
