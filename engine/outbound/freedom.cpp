// "freedom": connects to the destination itself. A domain is resolved by the instance's DNS with the
// configured address families (UseIPv4v6: IPv4 first, then IPv6), or by the system for "AsIs".

#include <algorithm>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/task_group.h"
#include "engine/registry.h"
#include "engine/transport/tcp_stream.h"

namespace tovra::engine {
namespace {

// "domainStrategy": which resolver and families; UseIPv6v4 reorders the resolver's IPv4-first answer.
struct Strategy
{
    const char* name;
    bool system;
    IpFamilies families;
    bool v6First;
};
constexpr Strategy kStrategies[] = {
    {"AsIs", true, IpFamilies::both, false},      {"UseIP", false, IpFamilies::both, false},
    {"UseIPv4", false, IpFamilies::v4, false},    {"UseIPv6", false, IpFamilies::v6, false},
    {"UseIPv4v6", false, IpFamilies::both, false}, {"UseIPv6v4", false, IpFamilies::both, true},
};

class FreedomPacketConn final : public PacketConn
{
public:
    FreedomPacketConn(asio::ip::udp::socket socket, Resolver& resolver, IpFamilies families)
        : _socket(std::move(socket)), _resolver(&resolver), _families(families)
    {
    }

    Executor executor() override { return _socket.get_executor(); }

    Task<error_code> sendTo(asio::const_buffer payload, const Destination& to) override
    {
        asio::ip::address ip = to.ip;
        if (to.isDomain()) {
            if (to.domain != _lastName) {
                auto addresses = co_await _resolver->resolve(to.domain, _families);
                if (!addresses || addresses.value().empty())
                    co_return make_error_code(asio::error::host_not_found);
                _lastName = to.domain;
                _lastIp = addresses.value().front();
            }
            ip = _lastIp;
        }
        error_code ec;
        co_await _socket.async_send_to(payload, asio::ip::udp::endpoint(socketAddress(ip), to.port),
                                       asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    Task<IoResult> receiveFrom(asio::mutable_buffer buffer, Destination& from) override
    {
        asio::ip::udp::endpoint sender;
        error_code ec;
        std::size_t n = co_await _socket.async_receive_from(buffer, sender,
                                                            asio::redirect_error(asio::use_awaitable, ec));
        if (!ec)
            from = Destination::fromIp(sender.address(), sender.port(), Network::udp);
        co_return IoResult{ec, n};
    }

    void close() override
    {
        error_code ignored;
        _socket.close(ignored);
    }

private:
    // A dual-stack IPv6 socket reaches IPv4 peers through mapped addresses.
    asio::ip::address socketAddress(const asio::ip::address& ip) const
    {
        if (ip.is_v4() && _socket.local_endpoint().address().is_v6())
            return asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4());
        return ip;
    }

    asio::ip::udp::socket _socket;
    // The resolver belongs to the instance; a flow ends before its instance is released.
    Resolver* _resolver;
    IpFamilies _families;
    std::string _lastName;
    asio::ip::address _lastIp;
};

class FreedomOutbound final : public Outbound
{
public:
    FreedomOutbound(Strategy strategy, OutboundEnv& env) : _strategy(strategy), _env(env) {}

    Task<Result<StreamPtr>> dial(Destination destination) override
    {
        if (!destination.isDomain()) {
            std::vector<asio::ip::address> one{destination.ip};
            co_return co_await connectTcp(one, destination.port, _env.tasks);
        }
        Resolver& resolver = _strategy.system ? defaultResolver() : _env.resolver;
        auto addresses = co_await resolver.resolve(destination.domain, _strategy.families);
        if (!addresses)
            co_return Result<StreamPtr>::failure(addresses.error());
        auto list = std::move(addresses.value());
        if (_strategy.v6First)
            std::stable_partition(list.begin(), list.end(), [](const auto& ip) { return ip.is_v6(); });
        co_return co_await connectTcp(list, destination.port, _env.tasks);
    }

    Task<Result<PacketConnPtr>> dialPacket(Destination) override
    {
        auto executor = co_await asio::this_coro::executor;
        asio::ip::udp::socket socket(executor);
        error_code ec;
        socket.open(asio::ip::udp::v6(), ec);
        if (!ec)
            socket.set_option(asio::ip::v6_only(false), ec);
        if (!ec)
            socket.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), 0), ec);
        if (ec) {
            error_code ignored;
            socket.close(ignored);
            socket.open(asio::ip::udp::v4(), ec);
            if (!ec)
                socket.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), ec);
        }
        if (ec)
            co_return Result<PacketConnPtr>::failure("udp socket: " + ec.message());
        Resolver& resolver = _strategy.system ? defaultResolver() : _env.resolver;
        co_return PacketConnPtr(std::make_unique<FreedomPacketConn>(std::move(socket), resolver, _strategy.families));
    }

private:
    Strategy _strategy;
    OutboundEnv& _env;
};

OutboundBuilder freedom(const JsonNode& outbound)
{
    JsonNode settings = outbound.object("settings");
    std::string name = settings.text("domainStrategy", "AsIs");
    const Strategy* strategy = nullptr;
    for (const auto& s : kStrategies)
        if (name == s.name)
            strategy = &s;
    if (!strategy)
        settings.unknownValue("domainStrategy", name);
    for (const char* key : {"redirect", "fragment", "noises"})
        if (settings.has(key))
            settings.failMember(key, "unsupported member");
    return [s = *strategy](OutboundEnv& env) { return OutboundPtr(std::make_unique<FreedomOutbound>(s, env)); };
}

const bool registered = registerOutbound("freedom", freedom);

}  // namespace
}  // namespace tovra::engine
