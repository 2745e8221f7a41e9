#pragma once

#include <string>
#include <vector>

namespace tovra::host {

// Outside addresses vpnhost talks to. Build constants, replaceable from the environment for test runs:
// TOVRA_CHECK_URLS (comma-separated URLs, in check order) and TOVRA_DNS (comma-separated host[:port]).
struct Endpoints
{
    // "check" tries these in order; "probe" measures them in reverse order.
    std::vector<std::string> checkUrls;
    // Resolvers of the process-wide name lookup, each "host:port", tried in order.
    std::vector<std::string> dnsServers;
};

Endpoints defaultEndpoints();
Endpoints endpointsFromEnvironment();

// Comma-separated items, trimmed, empty ones dropped.
std::vector<std::string> splitList(const std::string& text);

}  // namespace tovra::host
