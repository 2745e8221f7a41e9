#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/adapter/dispatcher.h"
#include "engine/common/resolver.h"
#include "engine/router/rule.h"

namespace tovra::engine {

struct RoutingConfig;

// Picks the outbound of a session: the first rule that matches wins; none matching, the first outbound.
// A domain is resolved (by the instance's DNS) only as the domain strategy asks: "IPOnDemand" when
// a rule with "ip" is reached, "IPIfNonMatch" when no rule matched the name.
class Router
{
public:
    // `outboundIndex[i]` is the outbound of rule i.
    Router(const RoutingConfig& config, std::vector<std::size_t> outboundIndex, Resolver& dns);

    Task<std::size_t> route(const Session& session);

private:
    const RoutingConfig& _config;
    std::vector<std::size_t> _outboundIndex;
    Resolver& _dns;
};

}  // namespace tovra::engine
