// The "shadowsocks" outbound: TCP sessions (shadowsocks_stream.h) over the outbound's stream settings,
// and UDP straight to the server, one datagram per packet:
//
//     AEAD: [salt][sealed with the salt's session key and an all-zero nonce: SOCKS address | payload]
//
// (2022 methods carry UDP in another format, which is not built: their UDP fails clearly.)

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/crypto/digest.h"
#include "engine/netstack/tun_device.h"
#include "engine/outbound/proxy_address.h"
#include "engine/outbound/shadowsocks_stream.h"
#include "engine/registry.h"
#include "engine/transport/dialer.h"

namespace tovra::engine {
namespace {

constexpr std::size_t kMaxDatagram = 64 * 1024;

struct Settings
{
    Destination server;
    const ShadowsocksMethod* method = nullptr;
    std::vector<std::uint8_t> key;
};

class ShadowsocksPacketConn final : public PacketConn
{
public:
    ShadowsocksPacketConn(asio::ip::udp::socket socket, std::shared_ptr<const Settings> settings)
        : _socket(std::move(socket)), _settings(std::move(settings)), _packet(kMaxDatagram + 1024),
          _received(kMaxDatagram + 1024)
    {
    }

    Executor executor() override { return _socket.get_executor(); }

    Task<error_code> sendTo(asio::const_buffer payload, const Destination& to) override
    {
        const auto& m = *_settings->method;
        _plain.clear();
        if (!appendSocksAddress(_plain, to))
            co_return make_error_code(asio::error::invalid_argument);
        const auto* p = static_cast<const std::uint8_t*>(payload.data());
        _plain.insert(_plain.end(), p, p + payload.size());
        const std::size_t salt = m.saltSize();
        if (salt + _plain.size() + crypto::kAeadTagSize > _packet.size())
            co_return make_error_code(asio::error::message_size);
        crypto::randomBytes(crypto::MutableBytes(_packet.data(), salt));
        crypto::Aead aead(m.aead, shadowsocksSessionKey(m, _settings->key, crypto::Bytes(_packet.data(), salt)));
        const std::vector<std::uint8_t> nonce(aead.nonceSize(), 0);
        aead.seal(nonce.data(), _plain, _packet.data() + salt);
        error_code ec;
        co_await _socket.async_send(asio::buffer(_packet.data(), salt + _plain.size() + crypto::kAeadTagSize),
                                    asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    Task<IoResult> receiveFrom(asio::mutable_buffer buffer, Destination& from) override
    {
        const auto& m = *_settings->method;
        for (;;) {
            error_code ec;
            const std::size_t n = co_await _socket.async_receive(asio::buffer(_received), 
                                                                 asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return IoResult{ec, 0};
            const std::size_t salt = m.saltSize();
            if (n < salt + crypto::kAeadTagSize)
                continue;
            crypto::Aead aead(m.aead, shadowsocksSessionKey(m, _settings->key, crypto::Bytes(_received.data(), salt)));
            const std::vector<std::uint8_t> nonce(aead.nonceSize(), 0);
            const crypto::Bytes sealed(_received.data() + salt, n - salt);
            // Datagrams that do not open are someone else's: drop them, as a server would.
            if (!aead.open(nonce.data(), sealed, _received.data() + salt))
                continue;
            const crypto::Bytes plain(_received.data() + salt, sealed.size() - crypto::kAeadTagSize);
            const auto address = parseSocksAddress(plain);
            if (!address.address)
                continue;
            from = address.address->destination;
            const std::size_t size = plain.size() - address.address->size;
            const std::size_t copied = std::min(size, buffer.size());
            std::memcpy(buffer.data(), plain.data() + address.address->size, copied);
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
    std::shared_ptr<const Settings> _settings;
    std::vector<std::uint8_t> _plain;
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
        auto opened = co_await ShadowsocksStream::open(std::move(stream), *_settings->method, _settings->key, destination);
        co_return opened;
    }

    Task<Result<PacketConnPtr>> dialPacket(Destination) override
    {
        if (_settings->method->is2022)
            co_return Result<PacketConnPtr>::failure("shadowsocks: UDP of the 2022 methods is not supported");
        asio::ip::address ip = _settings->server.ip;
        if (_settings->server.isDomain()) {
            auto addresses = co_await _resolver.resolve(_settings->server.domain, IpFamilies::both);
            if (!addresses || addresses.value().empty())
                co_return Result<PacketConnPtr>::failure("shadowsocks: cannot resolve " + _settings->server.domain);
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
        co_return PacketConnPtr(std::make_unique<ShadowsocksPacketConn>(std::move(socket), _settings));
    }

private:
    std::shared_ptr<const Settings> _settings;
    Dialer& _dialer;
    Resolver& _resolver;
};

OutboundBuilder shadowsocksOutbound(const JsonNode& outbound)
{
    auto servers = outbound.object("settings").array("servers");
    if (servers.empty())
        outbound.object("settings").failMember("servers", "expected one server");
    const JsonNode& server = servers.front();
    auto settings = std::make_shared<Settings>();
    settings->server = Destination::parse(server.text("address"), server.port("port"));
    if (settings->server.host().empty() || settings->server.port == 0)
        server.fail("expected \"address\" and \"port\"");
    const std::string method = server.text("method");
    settings->method = findShadowsocksMethod(method);
    if (!settings->method)
        server.unsupportedValue("method", method);
    auto key = shadowsocksKey(*settings->method, server.text("password"));
    if (!key)
        server.failMember("password", key.error());
    settings->key = std::move(key.value());
    return [settings](OutboundEnv& env) -> OutboundPtr {
        return std::make_unique<ShadowsocksOutbound>(settings, env);
    };
}

const bool registered = registerOutbound("shadowsocks", shadowsocksOutbound);

}  // namespace
}  // namespace tovra::engine
