#include "engine/tun/system_commands.h"

namespace tovra::engine::netstack {

namespace {

const std::string kTable = std::to_string(kTovraRouteMark);
const std::string kMark = std::to_string(kTovraRouteMark);

bool hasFamily(const std::vector<IpPrefix>& routes, int version)
{
    for (const auto& r : routes) {
        if (r.address.version == version) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<Argv> linkSetupCommands(const TunSettings& s)
{
    return {
        {"ip", "-4", "addr", "add", s.gateway4.toString(), "dev", s.name},
        {"ip", "-6", "addr", "add", s.gateway6.toString(), "dev", s.name, "nodad"},
        {"ip", "link", "set", "dev", s.name, "mtu", std::to_string(s.mtu), "up"},
    };
}

std::vector<Argv> routeSetupCommands(const TunSettings& s, bool adapterHasIpv6)
{
    const auto routes = carriedRoutes(s, adapterHasIpv6);
    std::vector<Argv> out;
    for (const auto& r : routes) {
        const std::string family = r.address.version == 4 ? "-4" : "-6";
        out.push_back({"ip", family, "route", "replace", r.toString(), "dev", s.name, "table", kTable});
    }
    for (const int version : {4, 6}) {
        if (hasFamily(routes, version)) {
            const std::string family = version == 4 ? "-4" : "-6";
            out.push_back(
                {"ip", family, "rule", "add", "pref", kTable, "not", "fwmark", kMark, "table", kTable});
        }
    }
    return out;
}

std::vector<Argv> routeCleanupCommands()
{
    std::vector<Argv> out;
    for (const std::string family : {"-4", "-6"}) {
        out.push_back({"ip", family, "rule", "del", "pref", kTable});
        out.push_back({"ip", family, "route", "flush", "table", kTable});
    }
    return out;
}

std::vector<Argv> ruleListCommands()
{
    return {{"ip", "-4", "rule", "show", "pref", kTable}, {"ip", "-6", "rule", "show", "pref", kTable}};
}

std::string nftRuleset(const TunSettings& s)
{
    if (!s.blockDnsLeak && !s.blockMisconfiguredLeak) {
        return {};
    }
    // Only the engine's own (marked) sockets, loopback and our adapter may carry what we block.
    std::string r = "table inet " + std::string(kNftTable) + " {\n";
    r += "  chain output {\n";
    r += "    type filter hook output priority 0; policy accept;\n";
    r += "    meta mark " + kMark + " accept\n";
    r += "    oifname \"lo\" accept\n";
    r += "    oifname \"" + s.name + "\" accept\n";
    if (s.blockDnsLeak) {
        r += "    udp dport 53 drop\n";
        r += "    tcp dport 53 drop\n";
    }
    if (s.blockMisconfiguredLeak) {
        // The system's own upkeep of its links stays: neighbour discovery (IPv6 would lose its next hop)
        // and DHCP lease renewals.
        r += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
        r += "    udp sport 68 udp dport 67 accept\n";
        r += "    udp sport 546 udp dport 547 accept\n";
        // What should have entered the adapter but did not (a program bound to another interface, a
        // route changed under us) is dropped rather than sent in the clear.
        for (const auto& route : s.routes) {
            r += std::string("    ") + (route.address.version == 4 ? "ip" : "ip6") + " daddr " +
                 route.toString() + " drop\n";
        }
    }
    r += "  }\n}\n";
    return r;
}

}  // namespace tovra::engine::netstack
