#pragma once

// An engine instance started from JSON, and a blocking SOCKS5 client for the tests of its SOCKS inbound.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "engine/common/stream_util.h"
#include "engine/engine.h"

namespace tovra::engine::test {

inline std::shared_ptr<Instance> startedInstance(const std::string& json)
{
    auto config = loadConfig(json);
    if (!config)
        throw std::runtime_error("config: " + config.error());
    auto instance = createInstance(config.value());
    if (!instance)
        throw std::runtime_error("init: " + instance.error());
    if (auto error = startInstance(*instance.value()); !error.empty())
        throw std::runtime_error("start: " + error);
    return instance.value();
}

// A minimal blocking SOCKS5 client for the inbound tests.
class SocksClient
{
public:
    explicit SocksClient(int port) : _socket(_io)
    {
        _socket.connect({asio::ip::make_address("127.0.0.1"), std::uint16_t(port)});
    }

    // Greeting (with user/pass when given) and CONNECT; gives the reply code, or -1 when refused earlier.
    int connect(const std::string& host, std::uint16_t port, const std::string& user = "",
                const std::string& pass = "")
    {
        bool auth = !user.empty();
        std::string hello = auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
        asio::write(_socket, asio::buffer(hello));
        std::uint8_t choice[2];
        asio::read(_socket, asio::buffer(choice));
        if (choice[1] == 0xff)
            return -1;
        if (auth) {
            std::string a = std::string(1, '\x01') + char(user.size()) + user + char(pass.size()) + pass;
            asio::write(_socket, asio::buffer(a));
            asio::read(_socket, asio::buffer(choice));
            if (choice[1] != 0)
                return -1;
        }
        std::string request("\x05\x01\x00", 3);
        appendSocksAddress(request, Destination::parse(host, port));
        asio::write(_socket, asio::buffer(request));
        std::uint8_t reply[10];
        asio::read(_socket, asio::buffer(reply));
        return reply[1];
    }

    std::string roundTrip(const std::string& text)
    {
        asio::write(_socket, asio::buffer(text));
        std::string back(text.size(), '\0');
        asio::read(_socket, asio::buffer(back));
        return back;
    }

    // Sends `text` and then ends its half while it reads what comes back until the server ends too.
    std::string sendAndEndWhileReading(const std::string& text)
    {
        std::thread writer([&] {
            asio::write(_socket, asio::buffer(text));
            _socket.shutdown(asio::ip::tcp::socket::shutdown_send);
        });
        std::string back;
        error_code ec;
        asio::read(_socket, asio::dynamic_buffer(back), ec);
        writer.join();
        return back;
    }

    // True when the server ends the connection (end of stream or reset) within the limit.
    bool endsWithin(std::chrono::milliseconds limit)
    {
        char c;
        std::optional<error_code> read;
        _socket.async_read_some(asio::buffer(&c, 1), [&](error_code ec, std::size_t) { read = ec; });
        _io.restart();
        _io.run_for(limit);
        if (!read) {
            _socket.cancel();
            _io.run();
            return false;
        }
        return *read == asio::error::eof || *read == asio::error::connection_reset;
    }

private:
    asio::io_context _io;
    asio::ip::tcp::socket _socket;
};

inline std::string socksInboundConfig(int port, const std::string& settings = "{}")
{
    return R"({"log": {"loglevel": "none"},
               "inbounds": [{"tag": "in", "protocol": "socks", "listen": "127.0.0.1", "port": )" +
           std::to_string(port) + R"(, "settings": )" + settings + R"(,
                             "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}}],
               "outbounds": [{"tag": "direct", "protocol": "freedom"}, {"tag": "block", "protocol": "blackhole"}],
               "routing": {"rules": [{"type": "field", "domain": ["full:blocked.test"], "outboundTag": "block"}]}})";
}

}  // namespace tovra::engine::test
