// "socks": SOCKS5 (RFC 1928) CONNECT through a server, with username/password (RFC 1929) when given.
//   greeting  05 n methods...        → 05 method (00 none, 02 password, ff none acceptable)
//   password  01 ulen user plen pass → 01 status (00 ok)
//   request   05 01 00 address port  → 05 rep 00 address port (rep 00 success)
// Settings: {"servers": [{"address", "port", "users": [{"user", "pass"}]}]} or, as share links give it,
// {"address", "port", "user", "pass"}.

#include <array>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "engine/common/deadline.h"
#include "engine/common/stream_util.h"
#include "engine/registry.h"
#include "engine/transport/dialer.h"

namespace tovra::engine {
namespace {

constexpr std::chrono::seconds kHandshakeLimit{15};

struct SocksServer
{
    Destination address;
    std::string user;
    std::string pass;
};

const char* replyText(std::uint8_t rep)
{
    static const char* const kText[] = {"succeeded", "general failure", "not allowed by ruleset",
                                        "network unreachable", "host unreachable", "connection refused",
                                        "TTL expired", "command not supported", "address type not supported"};
    return rep < std::size(kText) ? kText[rep] : "unknown reply";
}

class SocksOutbound final : public Outbound
{
public:
    SocksOutbound(SocksServer server, Dialer& dialer) : _server(std::move(server)), _dialer(dialer) {}

    Task<Result<StreamPtr>> dial(Destination destination) override
    {
        auto connected = co_await _dialer.dial(_server.address);
        if (!connected)
            co_return connected;
        StreamPtr stream = std::move(connected.value());
        std::string error;
        {
            auto executor = co_await asio::this_coro::executor;
            Deadline deadline(executor, kHandshakeLimit, [&stream] { stream->close(); });
            error = co_await handshake(*stream, destination);
            if (deadline.expired())
                error = "socks server " + _server.address.text() + ": handshake timed out";
        }
        if (!error.empty()) {
            stream->close();
            co_return Result<StreamPtr>::failure(error);
        }
        co_return stream;
    }

private:
    Task<std::string> handshake(Stream& s, const Destination& destination)
    {
        const std::string where = "socks server " + _server.address.text() + ": ";
        const bool withPassword = !_server.user.empty() || !_server.pass.empty();
        std::string hello = withPassword ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
        std::array<std::uint8_t, 4> reply{};
        if (co_await exchange(s, asio::buffer(hello), asio::buffer(reply.data(), 2)))
            co_return where + "connection lost during greeting";
        if (reply[0] != 5)
            co_return where + "not a SOCKS5 server";
        if (reply[1] == 2 && withPassword) {
            if (_server.user.size() > 255 || _server.pass.size() > 255)
                co_return where + "user name or password longer than 255 bytes";
            std::string auth(1, '\x01');
            auth.push_back(char(_server.user.size()));
            auth += _server.user;
            auth.push_back(char(_server.pass.size()));
            auth += _server.pass;
            if (co_await exchange(s, asio::buffer(auth), asio::buffer(reply.data(), 2)))
                co_return where + "connection lost during authentication";
            if (reply[1] != 0)
                co_return where + "authentication failed";
        } else if (reply[1] != 0) {
            co_return where + (withPassword ? "no acceptable authentication method" : "authentication required");
        }
        std::string request("\x05\x01\x00", 3);
        if (!appendSocksAddress(request, destination))
            co_return where + "domain name too long";
        if (co_await exchange(s, asio::buffer(request), asio::buffer(reply.data(), 3)))
            co_return where + "connection lost during request";
        if (reply[0] != 5 || reply[1] != 0)
            co_return where + replyText(reply[1]) + " for " + destination.text();
        auto bound = co_await readSocksAddress(s);
        if (bound.ec)
            co_return where + "bad reply";
        co_return std::string();
    }

    SocksServer _server;
    Dialer& _dialer;
};

OutboundBuilder socks(const JsonNode& outbound)
{
    JsonNode settings = outbound.object("settings");
    SocksServer server;
    JsonNode entry = settings;
    auto servers = settings.array("servers");
    if (!servers.empty()) {
        entry = servers.front();
        if (!entry.json().is_object())
            entry.fail("expected object");
        auto users = entry.array("users");
        if (!users.empty()) {
            server.user = users.front().text("user");
            server.pass = users.front().text("pass");
        }
    } else {
        server.user = settings.text("user");
        server.pass = settings.text("pass");
    }
    std::string address = entry.text("address");
    if (address.empty())
        entry.failMember("address", "missing");
    std::uint16_t port = entry.port("port");
    if (port == 0)
        entry.failMember("port", "missing");
    server.address = Destination::parse(address, port);
    return [server](OutboundEnv& env) { return OutboundPtr(std::make_unique<SocksOutbound>(server, env.dialer)); };
}

const bool registered = registerOutbound("socks", socks);

}  // namespace
}  // namespace tovra::engine
