#include "host/core/endpoints.h"

#include <algorithm>
#include <cstdlib>

namespace tovra::host {

namespace {

// A resolver given without a port listens on 53; a bare IPv6 address gets its brackets.
std::string withDnsPort(const std::string& server)
{
    if (server.front() == '[')
        return server.back() == ']' ? server + ":53" : server;
    const auto colons = std::count(server.begin(), server.end(), ':');
    if (colons == 0)
        return server + ":53";
    if (colons > 1)
        return "[" + server + "]:53";
    return server;
}

}  // namespace

Endpoints defaultEndpoints()
{
    return {
        {"https://www.google.com/generate_204", "https://cp.cloudflare.com/generate_204"},
        {"1.1.1.1:53", "8.8.8.8:53"},
    };
}

std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        auto item = text.substr(pos, comma - pos);
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        if (first != std::string::npos)
            items.push_back(item.substr(first, last - first + 1));
        pos = comma + 1;
    }
    return items;
}

Endpoints endpointsFromEnvironment()
{
    auto endpoints = defaultEndpoints();
    if (const char* urls = std::getenv("TOVRA_CHECK_URLS"); urls && *urls)
        endpoints.checkUrls = splitList(urls);
    if (const char* dns = std::getenv("TOVRA_DNS"); dns && *dns) {
        endpoints.dnsServers.clear();
        for (const auto& server : splitList(dns))
            endpoints.dnsServers.push_back(withDnsPort(server));
    }
    return endpoints;
}

}  // namespace tovra::host
