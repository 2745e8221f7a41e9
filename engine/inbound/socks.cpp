// "socks" inbound: a SOCKS5 server (RFC 1928) for CONNECT, with optional username/password (RFC 1929).
// Settings: "auth" "noauth" or "password", "accounts" [{"user", "pass"}], "udp" (UDP ASSOCIATE is
// answered "command not supported"). Listens on "listen" (default 127.0.0.1) and "port".

#include <array>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include "engine/adapter/dispatcher.h"
#include "engine/adapter/registry.h"
#include "engine/common/deadline.h"
#include "engine/common/listener.h"
#include "engine/common/stream_util.h"
#include "engine/common/task_group.h"
#include "engine/config/config.h"
#include "engine/engine.h"
#include "engine/log/logger.h"
#include "engine/transport/relay.h"
#include "engine/transport/tcp_stream.h"

namespace tovra::engine {
namespace {

constexpr std::chrono::seconds kHandshakeLimit{15};

struct Account
{
    std::string user;
    std::string pass;
};

struct SocksInboundSettings
{
    std::string listen;
    std::uint16_t port = 0;
    std::vector<Account> accounts;  // empty: no authentication
};

bool sameSecret(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

class SocksInbound final : public Inbound
{
public:
    SocksInbound(SocksInboundSettings settings, InboundEnv& env)
        : _settings(std::move(settings)), _env(env), _loop(ioContext().get_executor()), _acceptor(_loop)
    {
    }

    std::string start() override
    {
        auto ip = parseIp(_settings.listen);
        if (!ip)
            return "listen address \"" + _settings.listen + "\" is not an IP address";
        asio::ip::tcp::endpoint endpoint(*ip, _settings.port);
        if (const auto ec = listenOn(_acceptor, endpoint))
            return "listen on " + Destination::fromIp(*ip, _settings.port).text() + ": " + ec.message();
        _env.tasks.spawn(_loop, acceptLoop());
        return {};
    }

    // The accept loop's close action stops it: nothing is posted that could outlive an inbound whose
    // start failed.
    void close() override {}

private:
    Task<void> acceptLoop()
    {
        auto hook = _env.tasks.onClose(_loop, [this] {
            error_code ignored;
            _acceptor.close(ignored);
        });
        for (;;) {
            error_code ec;
            auto socket =
                co_await _acceptor.async_accept(ioLoop(), asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !_acceptor.is_open())
                co_return;
            if (ec)
                continue;  // a connection that failed while queued
            socket.set_option(asio::ip::tcp::no_delay(true), ec);
            auto executor = socket.get_executor();
            _env.tasks.spawn(executor, serve(std::make_unique<TcpStream>(std::move(socket))));
        }
    }

    Task<void> serve(StreamPtr client)
    {
        auto executor = client->executor();
        auto hook = _env.tasks.onClose(executor, [&client] { client->close(); });
        Session session;
        {
            Deadline deadline(executor, kHandshakeLimit, [&client] { client->close(); });
            std::uint8_t command = 0;
            if (!co_await handshake(*client, session, command))
                co_return;
            if (command != 1) {
                co_await reply(*client, 7);
                co_return;
            }
        }
        session.inboundTag = _env.tag;
        session.sniffing = &_env.sniffing;
        auto opened = co_await _env.dispatcher.open(session);
        if (!opened) {
            co_await reply(*client, 5);
            co_return;
        }
        StreamPtr outbound = std::move(opened.value());
        auto outboundHook = _env.tasks.onClose(executor, [&outbound] { outbound->close(); });
        if (!co_await reply(*client, 0)) {
            outbound->close();
            co_return;
        }
        co_await relayStreams(*client, *outbound);
    }

    // Greeting, authentication and the request; false when the client is to be dropped.
    Task<bool> handshake(Stream& s, Session& session, std::uint8_t& command)
    {
        std::array<std::uint8_t, 256> b{};
        if ((co_await readExactly(s, asio::buffer(b.data(), 2))).ec || b[0] != 5)
            co_return false;
        std::size_t count = b[1];
        if ((co_await readExactly(s, asio::buffer(b.data(), count))).ec)
            co_return false;
        const std::uint8_t wanted = _settings.accounts.empty() ? 0 : 2;
        bool offered = std::find(b.begin(), b.begin() + count, wanted) != b.begin() + count;
        std::array<std::uint8_t, 2> choice{5, offered ? wanted : std::uint8_t(0xff)};
        if ((co_await s.writeAll(asio::buffer(choice))).ec || !offered)
            co_return false;
        if (wanted == 2 && !co_await authenticate(s))
            co_return false;

        if ((co_await readExactly(s, asio::buffer(b.data(), 3))).ec || b[0] != 5)
            co_return false;
        command = b[1];
        auto address = co_await readSocksAddress(s);
        if (address.ec) {
            co_await reply(s, 8);
            co_return false;
        }
        session.destination = address.destination;
        co_return true;
    }

    Task<bool> authenticate(Stream& s)
    {
        std::array<std::uint8_t, 256> b{};
        std::string user, pass;
        if ((co_await readExactly(s, asio::buffer(b.data(), 2))).ec || b[0] != 1)
            co_return false;
        user.resize(b[1]);
        if ((co_await readExactly(s, asio::buffer(user))).ec)
            co_return false;
        if ((co_await readExactly(s, asio::buffer(b.data(), 1))).ec)
            co_return false;
        pass.resize(b[0]);
        if ((co_await readExactly(s, asio::buffer(pass))).ec)
            co_return false;
        bool ok = false;
        for (const auto& a : _settings.accounts)
            ok |= sameSecret(a.user, user) & sameSecret(a.pass, pass);
        std::array<std::uint8_t, 2> status{1, std::uint8_t(ok ? 0 : 1)};
        co_await s.writeAll(asio::buffer(status));
        if (!ok)
            _env.log.warning("socks inbound: authentication failed");
        co_return ok;
    }

    // A reply with an empty bound address; false when it could not be written.
    static Task<bool> reply(Stream& s, std::uint8_t code)
    {
        std::array<std::uint8_t, 10> r{5, code, 0, 1, 0, 0, 0, 0, 0, 0};
        co_return !(co_await s.writeAll(asio::buffer(r))).ec;
    }

    SocksInboundSettings _settings;
    InboundEnv& _env;
    asio::io_context::executor_type _loop;
    asio::ip::tcp::acceptor _acceptor;
};

InboundBuilder socksInbound(const JsonNode& inbound)
{
    SocksInboundSettings s;
    s.listen = inbound.text("listen", "127.0.0.1");
    s.port = inbound.port("port");
    JsonNode settings = inbound.object("settings");
    std::string auth = settings.choice("auth", "noauth", {"noauth", "password"});
    settings.boolean("udp", false);
    settings.text("ip");
    if (auth == "password") {
        for (const JsonNode& a : settings.array("accounts")) {
            if (!a.json().is_object())
                a.fail("expected object");
            s.accounts.push_back({a.text("user"), a.text("pass")});
        }
        if (s.accounts.empty())
            settings.failMember("accounts", "needed for \"password\"");
    }
    return [s](InboundEnv& env) { return InboundPtr(std::make_unique<SocksInbound>(s, env)); };
}

const bool registered = registerInbound("socks", socksInbound);

}  // namespace
}  // namespace tovra::engine
