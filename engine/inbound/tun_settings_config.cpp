#include <algorithm>
#include <cctype>

#include "engine/inbound/tun.h"

namespace tovra::engine {

namespace {

using netstack::IpPrefix;

// The adapter's name reaches `ip` argument lists and an nftables ruleset: plain characters only.
bool validAdapterName(const std::string& name)
{
    return !name.empty() && name.size() <= 15 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
}

// A list of texts, or one text standing for a list of one, as nodes (so faults name the element).
std::vector<JsonNode> textNodes(const JsonNode& s, std::string_view key)
{
    if (!s.has(key)) {
        return {};
    }
    const JsonNode node = s.member(key);
    if (node.json().is_string()) {
        return {node};
    }
    return node.elements();
}

IpPrefix prefixOf(const JsonNode& node)
{
    const std::string text = node.asText();
    const auto p = IpPrefix::parse(text);
    if (!p) {
        node.fail("expected an IP address or CIDR block, got \"" + text + "\"");
    }
    return *p;
}

}  // namespace

netstack::TunSettings parseTunSettings(const JsonNode& s)
{
    netstack::TunSettings t;
    t.name = s.text("name", t.name);
    if (!validAdapterName(t.name)) {
        s.failMember("name", "expected 1 to 15 letters, digits, \"-\", \"_\" or \".\"");
    }
    t.desc = s.text("desc");
    t.mtu = int(s.integer("mtu", 1500, 1280, 65535));

    t.gateway4 = *IpPrefix::parse("172.19.0.1/30");
    t.gateway6 = *IpPrefix::parse("fdfe:dcba:9876::1/126");
    for (const JsonNode& node : textNodes(s, "gateway")) {
        const IpPrefix p = prefixOf(node);
        const int maxLength = p.address.version == 4 ? 30 : 126;
        if (p.length > maxLength) {
            node.fail("the block must hold two addresses (at most /" + std::to_string(maxLength) + ")");
        }
        (p.address.version == 4 ? t.gateway4 : t.gateway6) = p;
    }
    for (const JsonNode& node : textNodes(s, "dns")) {
        const IpPrefix p = prefixOf(node);
        if (p.length != int(p.address.size()) * 8) {
            node.fail("expected an IP address, got \"" + node.asText() + "\"");
        }
        t.dns.push_back(p.address);
    }
    for (const JsonNode& node : textNodes(s, "autoSystemRoutingTable")) {
        t.routes.push_back(prefixOf(node));
    }
    for (const JsonNode& node : textNodes(s, "autoSystemWfpBlockLeak")) {
        const std::string v = node.asText();
        if (v == "dns") {
            t.blockDnsLeak = true;
        } else if (v == "misconfigtun") {
            t.blockMisconfiguredLeak = true;
        } else {
            node.fail("unknown value \"" + v + "\"");
        }
    }
    return t;
}

}  // namespace tovra::engine
