#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "engine/common/destination.h"
#include "engine/router/domain_matcher.h"
#include "engine/router/ip_matcher.h"

namespace tovra::engine {

enum class DomainStrategy { asIs, ipIfNonMatch, ipOnDemand };

// What a rule looks at for one session.
struct RouteInput
{
    const Destination& destination;
    // Addresses of a domain destination once resolved (empty before, or for an address destination).
    const std::vector<boost::asio::ip::address>& resolved;
    const std::string& inboundTag;
    const std::function<std::optional<std::string>()>* process = nullptr;
};

// One "field" rule: every condition it has must hold.
class RoutingRule
{
public:
    std::string outboundTag;
    std::optional<DomainMatcher> domains;
    std::optional<IpMatcher> ips;
    std::optional<std::vector<Network>> networks;
    std::optional<std::vector<std::pair<std::uint16_t, std::uint16_t>>> ports;
    std::optional<std::vector<std::string>> inboundTags;
    std::optional<std::vector<std::string>> processes;  // image names (or full paths), lower case

    bool needsAddress() const { return ips.has_value(); }
    bool matches(const RouteInput& input) const;
};

}  // namespace tovra::engine
