#include "engine/router/rule.h"

#include <algorithm>
#include <cctype>

namespace tovra::engine {
namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// A rule's entry with no folder part matches the image name of any path.
bool processMatches(const std::vector<std::string>& names, const std::string& process)
{
    std::string full = lower(process);
    auto cut = full.find_last_of("/\\");
    std::string image = cut == std::string::npos ? full : full.substr(cut + 1);
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
        bool isPath = n.find_first_of("/\\") != std::string::npos;
        return n == (isPath ? full : image);
    });
}

}  // namespace

bool RoutingRule::matches(const RouteInput& input) const
{
    const Destination& d = input.destination;
    if (networks && std::find(networks->begin(), networks->end(), d.network) == networks->end())
        return false;
    if (ports && std::none_of(ports->begin(), ports->end(),
                              [&](const auto& r) { return d.port >= r.first && d.port <= r.second; }))
        return false;
    if (inboundTags &&
        std::find(inboundTags->begin(), inboundTags->end(), input.inboundTag) == inboundTags->end())
        return false;
    if (domains && (!d.isDomain() || !domains->matches(d.domain)))
        return false;
    if (ips) {
        bool hit = d.isDomain() ? std::any_of(input.resolved.begin(), input.resolved.end(),
                                              [&](const auto& ip) { return ips->matches(ip); })
                                : ips->matches(d.ip);
        if (!hit)
            return false;
    }
    if (processes) {
        if (!input.process || !*input.process)
            return false;
        auto name = (*input.process)();
        if (!name || !processMatches(*processes, *name))
            return false;
    }
    return true;
}

}  // namespace tovra::engine
