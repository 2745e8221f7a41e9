// "socks": SOCKS5 (RFC 1928) CONNECT and UDP ASSOCIATE through a server, with username/password
// (RFC 1929) when given.
//   greeting  05 n methods...        → 05 method (00 none, 02 password, ff none acceptable)
//   password  01 ulen user plen pass → 01 status (00 ok)
//   request   05 01 00 address port  → 05 rep 00 address port (rep 00 success)
// Settings: {"servers": [{"address", "port", "users": [{"user", "pass"}]}]} or, as share links give it,
// {"address", "port", "user", "pass"}.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "engine/adapter/registry.h"
#include "engine/common/big_endian.h"
#include "engine/common/deadline.h"
#include "engine/common/stream_util.h"
#include "engine/transport/dialer.h"
#include "engine/transport/udp_conn.h"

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
    static const char* const kText[] = {
        "succeeded",           "general failure",       "not allowed by ruleset",
        "network unreachable", "host unreachable",      "connection refused",
        "TTL expired",         "command not supported", "address type not supported"};
    return rep < std::size(kText) ? kText[rep] : "unknown reply";
}

// UDP datagrams: 00 00 (reserved) 00 (fragment: none) address port payload.
class SocksPacketConn final : public PacketConn
{
public:
    SocksPacketConn(StreamPtr control, PacketConnPtr udp, Destination relay)
        : _control(std::move(control)), _udp(std::move(udp)), _relay(std::move(relay))
    {
        _frame.reserve(kMaxDatagram + 262);
        _in.resize(kMaxDatagram + 262);
    }

    Executor executor() override { return _udp->executor(); }

    Task<error_code> sendTo(asio::const_buffer payload, const Destination& to) override
    {
        _frame.assign(3, '\0');
        if (!appendSocksAddress(_frame, to) || payload.size() > kMaxDatagram)
            co_return make_error_code(asio::error::message_size);
        _frame.append(static_cast<const char*>(payload.data()), payload.size());
        co_return co_await _udp->sendTo(asio::buffer(_frame), _relay);
    }

    Task<IoResult> receiveFrom(asio::mutable_buffer buffer, Destination& from) override
    {
        for (;;) {
            Destination relay;
            IoResult r = co_await _udp->receiveFrom(asio::buffer(_in), relay);
            if (r.ec)
                co_return r;
            auto parsed = parseHeader(std::string_view(_in.data(), r.bytes), from);
            if (!parsed)
                continue;  // not a well-formed relay datagram (or a fragment): dropped
            std::size_t n = std::min(parsed->size(), buffer.size());
            std::memcpy(buffer.data(), parsed->data(), n);
            co_return IoResult{{}, n};
        }
    }

    void close() override
    {
        _udp->close();
        _control->close();
    }

private:
    static constexpr std::size_t kMaxDatagram = 65507;

    static std::optional<std::string_view> parseHeader(std::string_view d, Destination& from)
    {
        if (d.size() < 4 || d[0] != 0 || d[1] != 0 || d[2] != 0)
            return std::nullopt;
        std::size_t at = 4, length = 0;
        switch (d[3]) {
        case 1: length = 4; break;
        case 4: length = 16; break;
        case 3:
            if (d.size() < 5)
                return std::nullopt;
            length = std::uint8_t(d[4]);
            at = 5;
            break;
        default: return std::nullopt;
        }
        if (d.size() < at + length + 2)
            return std::nullopt;
        std::uint16_t port = readBigEndian<std::uint16_t>(d.data() + at + length);
        std::string_view host = d.substr(at, length);
        if (d[3] == 1) {
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), host.data(), 4);
            from = Destination::fromIp(asio::ip::address_v4(b), port, Network::udp);
        } else if (d[3] == 4) {
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), host.data(), 16);
            from = Destination::fromIp(asio::ip::address_v6(b), port, Network::udp);
        } else {
            from = Destination::parse(host, port, Network::udp);
        }
        return d.substr(at + length + 2);
    }

    StreamPtr _control;
    PacketConnPtr _udp;
    Destination _relay;
    std::string _frame;  // reused for every datagram sent
    std::string _in;
};

class SocksOutbound final : public Outbound
{
public:
    SocksOutbound(SocksServer server, Dialer& dialer) : _server(std::move(server)), _dialer(dialer) {}

    Task<Result<StreamPtr>> dial(Destination destination) override
    {
        auto opened = co_await open(1, destination);
        if (!opened)
            co_return Result<StreamPtr>::failure(opened.error());
        co_return std::move(opened.value().control);
    }

    // UDP ASSOCIATE: datagrams go to the relay the server names, each with a SOCKS header; the TCP
    // connection of the request holds the association and is closed with it.
    Task<Result<PacketConnPtr>> dialPacket(Destination) override
    {
        auto opened = co_await open(3, Destination::fromIp(asio::ip::address_v4::any(), 0));
        if (!opened)
            co_return Result<PacketConnPtr>::failure(opened.error());
        Destination relay = opened.value().bound;
        if (!relay.isDomain() && relay.ip.is_unspecified()) {
            Destination server = _server.address;
            server.port = relay.port;
            relay = server;
        }
        relay.network = Network::udp;
        auto executor = co_await asio::this_coro::executor;
        auto udp = openUdp(executor, defaultResolver(), IpFamilies::both);
        if (!udp)
            co_return Result<PacketConnPtr>::failure(udp.error());
        co_return PacketConnPtr(std::make_unique<SocksPacketConn>(std::move(opened.value().control),
                                                                  std::move(udp.value()), relay));
    }

private:
    struct Opened
    {
        StreamPtr control;
        Destination bound;
    };

    Task<Result<Opened>> open(std::uint8_t command, Destination destination)
    {
        auto connected = co_await _dialer.dial(_server.address);
        if (!connected)
            co_return Result<Opened>::failure(connected.error());
        Opened out{std::move(connected.value()), {}};
        std::string error;
        {
            auto executor = co_await asio::this_coro::executor;
            Deadline deadline(executor, kHandshakeLimit, [&out] { out.control->close(); });
            error = co_await handshake(*out.control, command, destination, out.bound);
            if (deadline.expired())
                error = "socks server " + _server.address.text() + ": handshake timed out";
        }
        if (!error.empty()) {
            out.control->close();
            co_return Result<Opened>::failure(error);
        }
        co_return out;
    }

    Task<std::string> handshake(Stream& s, std::uint8_t command, const Destination& destination,
                                Destination& bound)
    {
        const std::string where = "socks server " + _server.address.text() + ": ";
        const bool withPassword = !_server.user.empty() || !_server.pass.empty();
        std::string hello =
            withPassword ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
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
            co_return where +
                (withPassword ? "no acceptable authentication method" : "authentication required");
        }
        std::string request{'\x05', char(command), '\x00'};
        if (!appendSocksAddress(request, destination))
            co_return where + "domain name too long";
        if (co_await exchange(s, asio::buffer(request), asio::buffer(reply.data(), 3)))
            co_return where + "connection lost during request";
        if (reply[0] != 5 || reply[1] != 0)
            co_return where + replyText(reply[1]) + " for " + destination.text();
        auto address = co_await readSocksAddress(s);
        if (address.ec)
            co_return where + "bad reply";
        bound = address.destination;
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
    return [server](OutboundEnv& env) {
        return OutboundPtr(std::make_unique<SocksOutbound>(server, env.dialer));
    };
}

const bool registered = registerOutbound("socks", socks);

}  // namespace
}  // namespace tovra::engine
