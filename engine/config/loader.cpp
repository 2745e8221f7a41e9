#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <vector>

#include "engine/common/outside_json.h"
#include "engine/config/config.h"
#include "engine/config/stream_loader.h"
#include "engine/router/rule_loader.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tovra::engine {
namespace {

LogConfig loadLog(const JsonNode& log)
{
    LogConfig c;
    std::string level = log.choice("loglevel", "warning", {"debug", "info", "warning", "error", "none"});
    c.level = level == "debug"     ? LogLevel::debug
              : level == "info"    ? LogLevel::info
              : level == "warning" ? LogLevel::warning
              : level == "error"   ? LogLevel::error
                                   : LogLevel::none;
    std::string error = log.text("error");
    if (error == "none")
        c.level = LogLevel::none;
    else
        c.errorFile = std::filesystem::u8path(error);
    // No access log is written; asking for one is refused rather than ignored.
    std::string access = log.text("access");
    if (!access.empty() && access != "none")
        log.unsupportedValue("access", access);
    return c;
}

DnsServerConfig dnsServer(const JsonNode& at, std::string address, std::uint16_t port)
{
    DnsServerConfig s;
    s.port = port;
    if (address == "localhost") {
        s.kind = DnsServerConfig::Kind::system;
    } else if (address.rfind("https://", 0) == 0 || address.rfind("https+local://", 0) == 0) {
        s.kind = DnsServerConfig::Kind::https;
    } else if (auto ip = parseIp(address)) {
        s.kind = DnsServerConfig::Kind::udp;
        address = ip->to_string();
    } else if (auto colon = address.rfind(':');
               colon != std::string::npos && parseIp(address.substr(0, colon))) {
        // "1.1.1.1:53", "[2606:4700::1111]:53"
        s.kind = DnsServerConfig::Kind::udp;
        std::string_view digits = std::string_view(address).substr(colon + 1);
        unsigned n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n == 0 ||
            n > 65535)
            at.fail("invalid port in \"" + address + "\"");
        s.port = std::uint16_t(n);
        address = parseIp(address.substr(0, colon))->to_string();
    } else {
        at.fail("unsupported value \"" + address + "\"");
    }
    s.address = std::move(address);
    return s;
}

DnsConfig loadDns(const JsonNode& dns)
{
    DnsConfig c;
    for (const JsonNode& server : dns.array("servers")) {
        if (server.json().is_string()) {
            c.servers.push_back(dnsServer(server, server.asText(), 53));
        } else if (server.json().is_object()) {
            if (!server.has("address"))
                server.failMember("address", "missing");
            auto s = dnsServer(server.member("address"), server.text("address"), server.port("port", 53));
            s.domains = server.texts("domains");
            c.servers.push_back(std::move(s));
        } else {
            server.fail("expected string or object");
        }
    }
    std::string strategy = dns.choice("queryStrategy", "UseIP", {"UseIP", "UseIPv4", "UseIPv6"});
    c.families = strategy == "UseIPv4"   ? IpFamilies::v4
                 : strategy == "UseIPv6" ? IpFamilies::v6
                                         : IpFamilies::both;
    if (dns.has("hosts") && !dns.member("hosts").json().empty())
        dns.failMember("hosts", "unsupported member");
    return c;
}

SniffingConfig loadSniffing(const JsonNode& sniffing)
{
    SniffingConfig c;
    c.enabled = sniffing.boolean("enabled", false);
    for (const JsonNode& e : sniffing.array("destOverride")) {
        std::string v = e.asText();
        if (v != "http" && v != "tls" && v != "quic" && v != "fakedns")
            e.fail("unknown value \"" + v + "\"");
        c.destOverride.push_back(v);
    }
    c.routeOnly = sniffing.boolean("routeOnly", false);
    return c;
}

InboundConfig loadInbound(const JsonNode& inbound)
{
    if (!inbound.json().is_object())
        inbound.fail("expected object");
    InboundConfig c;
    c.tag = inbound.text("tag");
    c.protocol = inbound.choice("protocol", "",
                                {"tun", "socks", "http", "mixed", "dokodemo-door", "tunnel", "shadowsocks",
                                 "vless", "vmess", "trojan", "wireguard"});
    c.listen = inbound.text("listen");
    c.port = inbound.port("port");
    c.sniffing = loadSniffing(inbound.object("sniffing"));
    const InboundFactory* factory = findInbound(c.protocol);
    if (!factory)
        inbound.unsupportedValue("protocol", c.protocol);
    c.build = (*factory)(inbound);
    return c;
}

OutboundConfig loadOutbound(const JsonNode& outbound)
{
    if (!outbound.json().is_object())
        outbound.fail("expected object");
    OutboundConfig c;
    c.tag = outbound.text("tag");
    c.protocol = outbound.choice("protocol", "",
                                 {"freedom", "blackhole", "socks", "http", "vless", "vmess", "trojan",
                                  "shadowsocks", "hysteria", "wireguard", "dns", "loopback"});
    const OutboundFactory* factory = findOutbound(c.protocol);
    if (!factory)
        outbound.unsupportedValue("protocol", c.protocol);
    c.stream = loadStreamSettings(outbound.object("streamSettings"));
    if (auto via = outbound.object("proxySettings").optionalText("tag"); via && !via->empty()) {
        c.stream.dialerProxy = *via;
        c.stream.dialerProxyPath = outbound.object("proxySettings").childPath("tag");
    }
    c.build = (*factory)(outbound);

    JsonNode mux = outbound.object("mux");
    if (mux.boolean("enabled", false)) {
        mux.integer("concurrency", 8, -1, 1024);
        const MuxFactory* muxFactory = findMux();
        if (!muxFactory)
            mux.failMember("enabled", "unsupported value true");
        c.mux = (*muxFactory)(mux);
    }
    return c;
}

RoutingConfig loadRouting(const JsonNode& routing, const LoadOptions& options)
{
    RoutingConfig c;
    std::string strategy = routing.choice("domainStrategy", "AsIs", {"AsIs", "IPIfNonMatch", "IPOnDemand"});
    c.domainStrategy = strategy == "AsIs"           ? DomainStrategy::asIs
                       : strategy == "IPIfNonMatch" ? DomainStrategy::ipIfNonMatch
                                                    : DomainStrategy::ipOnDemand;
    if (!routing.array("balancers").empty())
        routing.failMember("balancers", "unsupported member");
    GeoData geo(options.assetDir);
    for (const JsonNode& rule : routing.array("rules"))
        c.rules.push_back(loadRule(rule, geo));
    return c;
}

// Tags must be unique, and every tag a rule or a dialerProxy names must exist. Linear in the number of
// outbounds: each chain is walked once, however many outbounds lead into it.
void checkTags(const JsonNode& root, const Config& c)
{
    std::map<std::string, std::size_t, std::less<>> indexOf;
    auto outbounds = root.array("outbounds");
    for (std::size_t i = 0; i < c.outbounds.size(); ++i) {
        const auto& tag = c.outbounds[i].tag;
        if (!tag.empty() && !indexOf.emplace(tag, i).second)
            outbounds[i].failMember("tag", "duplicate \"" + tag + "\"");
    }
    // Follow each chain: it must end, or dialing would never stop.
    enum class Walk { unseen, onPath, ends };
    std::vector<Walk> walk(c.outbounds.size(), Walk::unseen);
    std::vector<std::size_t> path;
    for (std::size_t i = 0; i < c.outbounds.size(); ++i) {
        const auto& stream = c.outbounds[i].stream;
        if (stream.dialerProxy.empty())
            continue;
        if (!indexOf.count(stream.dialerProxy))
            throw ConfigError(stream.dialerProxyPath + ": no outbound \"" + stream.dialerProxy + "\"");
        path.clear();
        for (std::size_t at = i; walk[at] == Walk::unseen;) {
            walk[at] = Walk::onPath;
            path.push_back(at);
            auto next = indexOf.find(c.outbounds[at].stream.dialerProxy);
            if (next == indexOf.end())
                break;  // the chain ends here (or names a missing tag, reported at its own outbound)
            if (walk[next->second] == Walk::onPath)
                throw ConfigError(stream.dialerProxyPath + ": the chain of outbounds loops");
            at = next->second;
        }
        for (std::size_t at : path)
            walk[at] = Walk::ends;
    }
    auto rules = root.object("routing").array("rules");
    for (std::size_t i = 0; i < c.routing.rules.size(); ++i)
        if (!indexOf.count(c.routing.rules[i].outboundTag))
            rules[i].failMember("outboundTag", "no outbound \"" + c.routing.rules[i].outboundTag + "\"");
}

std::string parseErrorText(const std::exception& e)
{
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..." → from "parse error".
    if (auto bracket = what.find("] ");
        what.rfind("[json.exception.", 0) == 0 && bracket != std::string::npos)
        what = what.substr(bracket + 2);
    return "invalid JSON: " + what;
}

}  // namespace

std::filesystem::path defaultAssetDir()
{
    if (const char* dir = std::getenv("TOVRA_ASSET_DIR"); dir && *dir)
        return dir;
    std::error_code ec;
#ifdef _WIN32
    wchar_t buffer[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buffer, DWORD(std::size(buffer)));
    std::filesystem::path self = n ? std::filesystem::path(std::wstring(buffer, n)) : std::filesystem::path();
#else
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
    return ec || self.empty() ? std::filesystem::current_path(ec) : self.parent_path();
}

Result<std::shared_ptr<const Config>> loadConfig(std::string_view jsonText, const LoadOptions& options)
{
    using R = Result<std::shared_ptr<const Config>>;
    // A configuration may come from a subscription's engine JSON: the same limits as all outside JSON.
    if (const auto problem = outsideJsonProblem(jsonText); !problem.empty())
        return R::failure("configuration: " + problem);
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(jsonText);
    } catch (const nlohmann::json::exception& e) {
        return R::failure(parseErrorText(e));
    }
    if (!doc.is_object())
        return R::failure("configuration: expected object");
    try {
        JsonNode root(doc, "");
        auto c = std::make_shared<Config>();
        c->log = loadLog(root.object("log"));
        c->dns = loadDns(root.object("dns"));
        for (const JsonNode& inbound : root.array("inbounds"))
            c->inbounds.push_back(loadInbound(inbound));
        for (const JsonNode& outbound : root.array("outbounds"))
            c->outbounds.push_back(loadOutbound(outbound));
        if (c->outbounds.empty())
            root.failMember("outbounds", "no outbound");
        c->routing = loadRouting(root.object("routing"), options);
        checkTags(root, *c);
        return std::shared_ptr<const Config>(std::move(c));
    } catch (const ConfigError& e) {
        return R::failure(e.what());
    }
}

Result<std::shared_ptr<const Config>> loadConfig(std::string_view jsonText)
{
    return loadConfig(jsonText, LoadOptions{defaultAssetDir()});
}

}  // namespace tovra::engine
