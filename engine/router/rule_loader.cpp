#include "engine/router/rule_loader.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tovra::engine {
namespace {

std::string trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return std::string(s);
}

std::vector<std::string> splitComma(std::string_view text)
{
    std::vector<std::string> out;
    for (std::size_t start = 0;;) {
        auto comma = text.find(',', start);
        out.push_back(trim(text.substr(start, comma - start)));
        if (comma == std::string_view::npos)
            return out;
        start = comma + 1;
    }
}

bool startsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

DomainMatcher loadDomains(const JsonNode& list, GeoData& geo)
{
    DomainMatcher m;
    for (const JsonNode& e : list.elements()) {
        std::string v = e.asText();
        auto rest = [&](std::string_view prefix) { return v.substr(prefix.size()); };
        if (startsWith(v, "domain:"))
            m.addDomain(rest("domain:"));
        else if (startsWith(v, "full:"))
            m.addFull(rest("full:"));
        else if (startsWith(v, "keyword:"))
            m.addKeyword(rest("keyword:"));
        else if (startsWith(v, "regexp:")) {
            if (auto error = m.addRegex(rest("regexp:")); !error.empty())
                e.fail("bad regular expression: " + error);
        } else if (startsWith(v, "geosite:"))
            geo.addSite(e, rest("geosite:"), m);
        else if (startsWith(v, "ext:") || startsWith(v, "dotless:"))
            e.fail("unsupported value \"" + v + "\"");
        else
            m.addKeyword(v);
    }
    return m;
}

IpMatcher loadIps(const JsonNode& list, GeoData& geo)
{
    IpMatcher m;
    for (const JsonNode& e : list.elements()) {
        std::string v = e.asText();
        if (v == "geoip:private")
            addPrivateBlocks(m);
        else if (startsWith(v, "geoip:!") || startsWith(v, "ext:"))
            e.fail("unsupported value \"" + v + "\"");
        else if (startsWith(v, "geoip:"))
            geo.addIp(e, v.substr(6), m);
        else if (!m.addText(v))
            e.fail("invalid address \"" + v + "\"");
    }
    m.finish();
    return m;
}

std::vector<Network> loadNetworks(const JsonNode& rule)
{
    std::vector<std::string> names;
    for (auto& t : rule.texts("network"))
        for (auto& part : splitComma(t))
            names.push_back(part);
    std::vector<Network> out;
    for (auto& n : names) {
        if (n == "tcp")
            out.push_back(Network::tcp);
        else if (n == "udp")
            out.push_back(Network::udp);
        else
            rule.unknownValue("network", n);
    }
    return out;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> loadPorts(const JsonNode& rule)
{
    JsonNode node = rule.member("port");
    if (node.json().is_number_integer()) {
        auto p = rule.port("port");
        return {{p, p}};
    }
    if (!node.json().is_string())
        node.fail("expected string or integer");
    std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
    for (auto& part : splitComma(node.json().get<std::string>())) {
        auto number = [&](std::string_view s) {
            unsigned n = 0;
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
            if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n > 65535)
                node.fail("invalid port \"" + part + "\"");
            return std::uint16_t(n);
        };
        auto dash = part.find('-');
        std::uint16_t lo = number(std::string_view(part).substr(0, dash));
        std::uint16_t hi = dash == std::string::npos ? lo : number(std::string_view(part).substr(dash + 1));
        if (lo > hi)
            node.fail("invalid port \"" + part + "\"");
        out.emplace_back(lo, hi);
    }
    return out;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

}  // namespace

RoutingRule loadRule(const JsonNode& rule, GeoData& geo)
{
    if (!rule.json().is_object())
        rule.fail("expected object");
    static const char* const kKnown[] = {"type",    "domain",     "ip",          "network", "port",
                                         "process", "inboundTag", "outboundTag", "ruleTag"};
    for (const auto& member : rule.json().items()) {
        // A named reference: clang 14 cannot capture a structured binding.
        const std::string& key = member.key();
        if (std::find_if(std::begin(kKnown), std::end(kKnown), [&](const char* k) { return key == k; }) ==
            std::end(kKnown))
            rule.failMember(key, "unsupported member");
    }
    rule.choice("type", "field", {"field"});
    rule.text("ruleTag");

    RoutingRule r;
    if (!rule.has("outboundTag"))
        rule.failMember("outboundTag", "missing");
    r.outboundTag = rule.text("outboundTag");
    if (rule.has("domain") && !rule.member("domain").json().empty())
        r.domains = loadDomains(rule.member("domain"), geo);
    if (rule.has("ip") && !rule.member("ip").json().empty())
        r.ips = loadIps(rule.member("ip"), geo);
    if (rule.has("network"))
        r.networks = loadNetworks(rule);
    if (rule.has("port"))
        r.ports = loadPorts(rule);
    if (rule.has("process") && !rule.member("process").json().empty()) {
        r.processes.emplace();
        for (auto& p : rule.texts("process"))
            r.processes->push_back(lower(p));
    }
    if (rule.has("inboundTag"))
        r.inboundTags = rule.texts("inboundTag");
    if (!r.domains && !r.ips && !r.networks && !r.ports && !r.processes && !r.inboundTags)
        rule.fail("no condition");
    return r;
}

}  // namespace tovra::engine
