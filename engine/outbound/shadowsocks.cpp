// The "shadowsocks" outbound: TCP sessions (shadowsocks_stream.h) over the outbound's stream settings,
// and UDP straight to the server, one datagram per packet (shadowsocks_packet.h).

#include <cstring>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/adapter/registry.h"
#include "engine/outbound/server_entry.h"
#include "engine/outbound/shadowsocks_packet.h"
#include "engine/outbound/shadowsocks_stream.h"
#include "engine/transport/dialer.h"
#include "engine/tun/tun_device.h"

namespace tovra::engine {
namespace {

constexpr std::size_t kMaxDatagram = 64 * 1024;

struct Settings
{
    Destination server;
    const ShadowsocksMethod* method = nullptr;
    std::shared_ptr<const ShadowsocksKeys> keys;
};

class ShadowsocksPacketConn final : public PacketConn
{
public:
    ShadowsocksPacketConn(asio::ip::udp::socket socket, std::unique_ptr<ShadowsocksPacketCodec> codec)
        : _socket(std::move(socket)), _codec(std::move(codec)), _received(kMaxDatagram + 1024)
    {
    }

    Executor executor() override { return _socket.get_executor(); }

    Task<error_code> sendTo(asio::const_buffer payload, const Destination& to) override
    {
        if (payload.size() > kMaxDatagram)
            co_return make_error_code(asio::error::message_size);
        if (!_codec->seal(crypto::Bytes(static_cast<const std::uint8_t*>(payload.data()), payload.size()), to,
                          _packet))
            co_return make_error_code(asio::error::invalid_argument);
        error_code ec;
        co_await _socket.async_send(asio::buffer(_packet), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    Task<IoResult> receiveFrom(asio::mutable_buffer buffer, Destination& from) override
    {
        for (;;) {
            error_code ec;
            const std::size_t n = co_await _socket.async_receive(
                asio::buffer(_received), asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return IoResult{ec, 0};
            const auto opened = _codec->open(crypto::MutableBytes(_received.data(), n));
            if (!opened)
                continue;
            from = opened->from;
            const std::size_t copied = std::min(opened->size, buffer.size());
            std::memcpy(buffer.data(), _received.data() + opened->at, copied);
            co_return IoResult{{}, copied};
        }
    }

    void close() override
    {
        error_code ignored;
        _socket.close(ignored);
    }

private:
    asio::ip::udp::socket _socket;
    std::unique_ptr<ShadowsocksPacketCodec> _codec;
    std::vector<std::uint8_t> _packet;
    std::vector<std::uint8_t> _received;
};

class ShadowsocksOutbound final : public Outbound
{
public:
    ShadowsocksOutbound(std::shared_ptr<const Settings> settings, OutboundEnv& env)
        : _settings(std::move(settings)), _dialer(env.dialer), _resolver(env.resolver)
    {
    }

    Task<Result<StreamPtr>> dial(Destination destination) override
    {
        auto raw = co_await _dialer.dial(_settings->server);
        if (!raw)
            co_return raw;
        // Moved into a local first: g++ 12 mishandles an xvalue argument of a coroutine call inside co_await.
        StreamPtr stream = std::move(raw.value());
        auto opened = co_await ShadowsocksStream::open(std::move(stream), *_settings->method, _settings->keys,
                                                       destination);
        co_return opened;
    }

    Task<Result<PacketConnPtr>> dialPacket(Destination) override
    {
        asio::ip::address ip = _settings->server.ip;
        if (_settings->server.isDomain()) {
            auto addresses = co_await _resolver.resolve(_settings->server.domain, IpFamilies::both);
            if (!addresses || addresses.value().empty())
                co_return Result<PacketConnPtr>::failure("shadowsocks: cannot resolve " +
                                                         _settings->server.domain);
            ip = addresses.value().front();
        }
        asio::ip::udp::socket socket(co_await asio::this_coro::executor);
        error_code ec;
        socket.open(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
        // Unmarked, the datagrams to the server would enter our own TUN adapter and come back here.
        if (!ec)
            netstack::markOwnSocket(socket.native_handle());
        if (!ec)
            socket.connect(asio::ip::udp::endpoint(ip, _settings->server.port), ec);
        if (ec)
            co_return Result<PacketConnPtr>::failure("shadowsocks: " + ec.message());
        co_return PacketConnPtr(std::make_unique<ShadowsocksPacketConn>(
            std::move(socket), makeShadowsocksPacketCodec(*_settings->method, *_settings->keys)));
    }

private:
    std::shared_ptr<const Settings> _settings;
    Dialer& _dialer;
    Resolver& _resolver;
};

OutboundBuilder shadowsocksOutbound(const JsonNode& outbound)
{
    const auto entry = firstServer(outbound);
    const JsonNode& server = entry.node;
    auto settings = std::make_shared<Settings>();
    settings->server = entry.destination;
    const std::string method = server.text("method");
    settings->method = findShadowsocksMethod(method);
    if (!settings->method)
        server.unsupportedValue("method", method);
    auto keys = shadowsocksKeys(*settings->method, server.text("password"));
    if (!keys)
        server.failMember("password", keys.error());
    settings->keys = std::make_shared<const ShadowsocksKeys>(std::move(keys.value()));
    return [settings](OutboundEnv& env) -> OutboundPtr {
        return std::make_unique<ShadowsocksOutbound>(settings, env);
    };
}

const bool registered = registerOutbound("shadowsocks", shadowsocksOutbound);

}  // namespace
}  // namespace tovra::engine
