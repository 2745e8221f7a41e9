// "freedom": connects to the destination itself. A domain is resolved by the instance's DNS with the
// configured address families (UseIPv4v6: IPv4 first, then IPv6), or by the system for "AsIs".

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "engine/adapter/registry.h"
#include "engine/common/task_group.h"
#include "engine/transport/tcp_stream.h"
#include "engine/transport/udp_conn.h"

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
    {"AsIs", true, IpFamilies::both, false},       {"UseIP", false, IpFamilies::both, false},
    {"UseIPv4", false, IpFamilies::v4, false},     {"UseIPv6", false, IpFamilies::v6, false},
    {"UseIPv4v6", false, IpFamilies::both, false}, {"UseIPv6v4", false, IpFamilies::both, true},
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
        co_return openUdp(executor, _strategy.system ? defaultResolver() : _env.resolver, _strategy.families);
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
    return
        [s = *strategy](OutboundEnv& env) { return OutboundPtr(std::make_unique<FreedomOutbound>(s, env)); };
}

const bool registered = registerOutbound("freedom", freedom);

}  // namespace
}  // namespace tovra::engine
