#include "engine/router/router.h"

#include "engine/config/config.h"

namespace tovra::engine {

Router::Router(const RoutingConfig& config, std::vector<std::size_t> outboundIndex, Resolver& dns)
    : _config(config), _outboundIndex(std::move(outboundIndex)), _dns(dns)
{
}

Task<std::size_t> Router::route(const Session& session)
{
    const Destination& d = session.destination;
    std::vector<asio::ip::address> resolved;
    bool triedResolve = false;
    auto input = RouteInput{d, resolved, session.inboundTag, session.process ? &session.process : nullptr};
    const auto& rules = _config.rules;

    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (_config.domainStrategy == DomainStrategy::ipOnDemand && rules[i].needsAddress() && d.isDomain() &&
            !triedResolve) {
            triedResolve = true;
            if (auto r = co_await _dns.resolve(d.domain, IpFamilies::both))
                resolved = std::move(r.value());
        }
        if (rules[i].matches(input))
            co_return _outboundIndex[i];
    }
    if (_config.domainStrategy == DomainStrategy::ipIfNonMatch && d.isDomain()) {
        if (auto r = co_await _dns.resolve(d.domain, IpFamilies::both))
            resolved = std::move(r.value());
        if (!resolved.empty())
            for (std::size_t i = 0; i < rules.size(); ++i)
                if (rules[i].needsAddress() && rules[i].matches(input))
                    co_return _outboundIndex[i];
    }
    co_return 0;
}

}  // namespace tovra::engine
