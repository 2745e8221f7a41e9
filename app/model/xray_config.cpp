#include "app/model/xray_config.h"

#include <string>

#include <QRegularExpression>

#include "app/model/brand.h"

namespace tovra {
namespace xray_config {
namespace {

Json jsonList(const QStringList& items)
{
    Json list = Json::array();
    for (const QString& item : items)
        list.push_back(item.toStdString());
    return list;
}

// The member `key` of `parent` when it is an object; none when it is absent or null; an error for any
// other type, since the outbound then holds something the builder cannot reason about.
Json* objectMember(Json& parent, const char* key, const char* path)
{
    auto it = parent.find(key);
    if (it == parent.end() || it->is_null())
        return nullptr;
    if (!it->is_object())
        throw ConfigBuildError(std::string(path) + ": expected an object");
    return &*it;
}

// Drops or rewrites the TLS-fragment masks of the outbound's "finalmask"; other masks stay as they are.
void tuneFragment(Json& outbound, const AdvancedSettings& advanced)
{
    Json* stream = objectMember(outbound, "streamSettings", "outbound.streamSettings");
    if (!stream)
        return;
    Json* finalmask = objectMember(*stream, "finalmask", "outbound.streamSettings.finalmask");
    if (!finalmask)
        return;
    auto tcp = finalmask->find("tcp");
    if (tcp == finalmask->end() || tcp->is_null())
        return;
    if (!tcp->is_array())
        throw ConfigBuildError("outbound.streamSettings.finalmask.tcp: expected a list");

    Json kept = Json::array();
    for (Json& mask : *tcp) {
        if (!mask.is_object())
            throw ConfigBuildError("outbound.streamSettings.finalmask.tcp: expected a list of objects");
        const bool isFragment = mask.value("type", Json()) == "fragment";
        if (isFragment && !advanced.fragment)
            continue;
        if (isFragment) {
            if (!objectMember(mask, "settings", "outbound.streamSettings.finalmask.tcp.settings"))
                mask["settings"] = Json::object();
            mask["settings"]["length"] = advanced.fragmentLength.toStdString();
        }
        kept.push_back(std::move(mask));
    }
    if (!kept.empty()) {
        *tcp = std::move(kept);
        return;
    }
    finalmask->erase("tcp");
    if (finalmask->empty())
        stream->erase("finalmask");
}

// An XTLS flow (such as Vision) cannot run inside a multiplexed connection, and the UDP transports
// gain nothing from multiplexing.
bool muxAllowed(const Server& server, const Json& outbound)
{
    if (server.isUdp())
        return false;
    static const QRegularExpression flowSet(QStringLiteral(R"("flow":"[^"])"));
    const Json settings = outbound.value("settings", Json());
    return !flowSet.match(QString::fromStdString(settings.dump())).hasMatch();
}

Json fieldRule(const char* matcher, Json value, const QString& outboundTag)
{
    return Json::object(
        {{"type", "field"}, {matcher, std::move(value)}, {"outboundTag", outboundTag.toStdString()}});
}

Json fieldRule(const char* matcher, const QStringList& values, const QString& outboundTag)
{
    return fieldRule(matcher, jsonList(values), outboundTag);
}

Json networkRule(const char* network, std::optional<const char*> port, const char* outboundTag)
{
    Json rule = Json::object({{"type", "field"}, {"network", network}});
    if (port)
        rule["port"] = *port;
    rule["outboundTag"] = outboundTag;
    return rule;
}

QString profileOutbound(const QString& outbound)
{
    if (outbound == QLatin1String("proxy") || outbound == QLatin1String("block"))
        return outbound;
    return QStringLiteral("direct");
}

Json routingRules(const SplitSettings& split, const std::optional<RoutingProfile>& routing)
{
    Json rules = Json::array();
    rules.push_back(
        fieldRule("domain", {QStringLiteral("domain:") + brand().ownDomain}, QStringLiteral("proxy")));

    const SplitLines proxied = splitRules(split.proxyRules);
    addRule(rules, proxied.ips, proxied.domains, QStringLiteral("proxy"));

    const bool only = split.netMode == SplitMode::only;
    if (!only) {
        const SplitLines direct = splitRules(split.rules);
        addRule(rules, direct.ips, direct.domains, QStringLiteral("direct"));
    }

    if (split.bypassLan) {
        static const QStringList privateNets = {
            QStringLiteral("10.0.0.0/8"),     QStringLiteral("172.16.0.0/12"),
            QStringLiteral("192.168.0.0/16"), QStringLiteral("169.254.0.0/16"),
            QStringLiteral("127.0.0.0/8"),    QStringLiteral("100.64.0.0/10"),
            QStringLiteral("fc00::/7"),       QStringLiteral("fe80::/10"),
            QStringLiteral("::1/128"),
        };
        rules.push_back(fieldRule("ip", privateNets, QStringLiteral("direct")));
    }

    // Refusing QUIC makes browsers fall back to TCP, where sniffing and the proxy transports work best.
    rules.push_back(networkRule("udp", "443", "block"));

    if (only) {
        rules.push_back(networkRule("tcp,udp", std::nullopt, "direct"));
    } else if (split.builtin && routing) {
        for (const RouteRule& rule : routing->rules) {
            if (split.isOn(rule))
                addRule(rules, rule.ips, rule.domains, profileOutbound(rule.outbound));
        }
    }
    return rules;
}

void replaceAddress(Json& entry, const std::string& from, const std::string& to)
{
    if (entry.is_object() && entry.value("address", Json()) == from)
        entry["address"] = to;
}

// Points the outbound at the resolved address while keeping the TLS name checked against the host.
void substituteAddress(Json& outbound, const std::string& host, const std::string& ip)
{
    auto settings = outbound.find("settings");
    if (settings != outbound.end() && settings->is_object()) {
        for (const char* list : {"vnext", "servers"}) {
            auto entries = settings->find(list);
            if (entries != settings->end() && entries->is_array()) {
                for (Json& entry : *entries)
                    replaceAddress(entry, host, ip);
            }
        }
        replaceAddress(*settings, host, ip);
    }

    auto stream = outbound.find("streamSettings");
    if (stream == outbound.end() || !stream->is_object())
        return;
    for (const char* key : {"tlsSettings", "realitySettings"}) {
        auto security = stream->find(key);
        if (security == stream->end() || !security->is_object())
            continue;
        auto name = security->find("serverName");
        if (name == security->end() || name->is_null() || *name == "")
            (*security)["serverName"] = host;
    }
    if (stream->value("security", Json()) == "tls" && stream->value("tlsSettings", Json()).is_null())
        (*stream)["tlsSettings"] = Json::object({{"serverName", host}});
}

}  // namespace

Json _tuned(const Server& server, const AdvancedSettings& advanced)
{
    Json outbound = server.outbound;  // a deep copy: the server's own object is never touched
    tuneFragment(outbound, advanced);
    if (advanced.mux && muxAllowed(server, outbound))
        outbound["mux"] = Json::object({{"enabled", true}, {"concurrency", 8}});
    return outbound;
}

SplitLines splitRules(const QStringList& lines)
{
    static const QRegularExpression addressShape(QStringLiteral(R"(^[0-9a-fA-F:.]+(/\d{1,3})?$)"));
    SplitLines result;
    for (const QString& line : lines) {
        const QString text = line.trimmed();
        if (text.isEmpty())
            continue;
        const bool hasColon = text.contains(QLatin1Char(':'));
        if (addressShape.match(text).hasMatch() && (hasColon || text.contains(QLatin1Char('.'))))
            result.ips.append(text);
        else if (hasColon)
            result.domains.append(text);  // already an engine matcher (full:, regexp:, geosite:...)
        else
            result.domains.append(QStringLiteral("domain:") + text);
    }
    return result;
}

void addRule(Json& rules, const QStringList& ips, const QStringList& domains, const QString& outboundTag)
{
    if (!ips.isEmpty())
        rules.push_back(fieldRule("ip", ips, outboundTag));
    if (!domains.isEmpty())
        rules.push_back(fieldRule("domain", domains, outboundTag));
}

}  // namespace xray_config

Json buildXrayConfig(const Server& server, const SplitSettings& split,
                     const std::optional<RoutingProfile>& routing, const AdvancedSettings& advanced)
{
    const QStringList& dns = advanced.dns.isEmpty() ? brand().dnsServers : advanced.dns;

    Json outbounds = Json::array({xray_config::_tuned(server, advanced)});
    for (const Json& dep : server.deps)
        outbounds.push_back(dep);
    outbounds.push_back(Json::object({{"tag", "direct"},
                                      {"protocol", "freedom"},
                                      {"settings", Json::object({{"domainStrategy", "UseIPv4v6"}})}}));
    outbounds.push_back(Json::object({{"tag", "block"}, {"protocol", "blackhole"}}));

    Json config = Json::object();
    config["log"] = Json::object({{"loglevel", "warning"}});
    config["dns"] = Json::object({{"servers", xray_config::jsonList(dns)}});
    config["inbounds"] = Json::array({Json::object({
        {"tag", "tun"},
        {"protocol", "tun"},
        {"port", 0},
        {"settings", Json::object({{"name", "tunnel0"}, {"mtu", 1500}})},
        {"sniffing", Json::object({{"enabled", true},
                                   {"destOverride", Json::array({"http", "tls", "quic"})},
                                   {"routeOnly", false}})},
    })});
    config["outbounds"] = std::move(outbounds);
    config["routing"] = Json::object({{"domainStrategy", advanced.domainStrategy.toStdString()},
                                      {"rules", xray_config::routingRules(split, routing)}});
    return config;
}

Json programRules(const QString& appsMode, const QStringList& programs)
{
    using xray_config::fieldRule;
    QStringList named;
    for (const QString& program : programs)
        if (!program.trimmed().isEmpty())
            named.append(program);  // the names themselves are kept as written
    if (named.isEmpty())
        return Json::array();
    if (appsMode == QLatin1String("bypass"))
        return Json::array({fieldRule("process", named, QStringLiteral("direct"))});
    if (appsMode == QLatin1String("only"))
        return Json::array({fieldRule("port", Json("53"), QStringLiteral("proxy")),
                            fieldRule("process", named, QStringLiteral("proxy")),
                            xray_config::networkRule("tcp,udp", std::nullopt, "direct")});
    return Json::array();
}

QString buildProbeConfig(const Server& server, const AdvancedSettings& advanced,
                         const std::optional<QString>& ip)
{
    Json proxy = xray_config::_tuned(server, advanced);
    if (ip && *ip != server.address)
        xray_config::substituteAddress(proxy, server.address.toStdString(), ip->toStdString());

    Json outbounds = Json::array({std::move(proxy)});
    for (const Json& dep : server.deps)
        outbounds.push_back(dep);

    Json config = Json::object();
    config["log"] = Json::object({{"loglevel", "none"}});
    config["outbounds"] = std::move(outbounds);
    return QString::fromStdString(config.dump());
}

}  // namespace tovra
