#include "app/vpn/vpn_config.h"

#include <algorithm>
#include <set>

#include <QDir>
#include <QRegularExpression>

#include "app/model/xray_config.h"

namespace tovra {

namespace {

// The array at root[first][second], or at root[first] when second is empty; throws when missing.
Json& requiredArray(Json& root, const char* first, const char* second = nullptr)
{
    const std::string where = second ? std::string(first) + "." + second : std::string(first);
    Json* node = root.is_object() && root.contains(first) ? &root[first] : nullptr;
    if (node && second)
        node = node->is_object() && node->contains(second) ? &(*node)[second] : nullptr;
    if (!node || !node->is_array())
        throw JsonFormatError("config: " + where + ": expected a list");
    return *node;
}

bool isTun(const Json& inbound)
{
    return inbound.is_object() && inbound.value("protocol", Json()) == "tun";
}

// Only literal addresses can serve as the adapter's resolvers; URLs, names and objects cannot.
Json plainDnsAddresses(const Json& servers)
{
    static const QRegularExpression plain(QStringLiteral("^[0-9A-Fa-f:.]+$"));
    Json out = Json::array();
    for (const auto& server : servers)
        if (server.is_string() && plain.match(qstr(server)).hasMatch())
            out.push_back(server);
    return out;
}

Json tunSettings(const QString& gateway, const Json& dns)
{
    Json settings = Json::object();
    settings["name"] = "Tovra";
    settings["desc"] = "Tovra VPN";
    settings["mtu"] = 1500;
    settings["gateway"] = Json::array({toJson(gateway)});
    settings["dns"] = dns;
    // Both families: a dual-stack machine's IPv6 would otherwise leave around the tunnel. The engine
    // drops IPv6 when the adapter cannot carry it.
    settings["autoSystemRoutingTable"] = Json::array({"0.0.0.0/0", "::/0"});
    settings["autoSystemWfpBlockLeak"] = Json::array({"dns", "misconfigtun"});
    return settings;
}

}  // namespace

const QStringList& gatewayCandidates()
{
    static const QStringList candidates{QStringLiteral("172.19.0.1/30"), QStringLiteral("172.31.251.1/30"),
                                        QStringLiteral("10.211.67.1/30"), QStringLiteral("192.168.253.1/30")};
    return candidates;
}

quint32 ip4(const QString& text)
{
    quint32 value = 0;
    for (const auto& part : text.split(QLatin1Char('.')))
        value = value * 256 + part.toUInt();
    return value;
}

QString pickGateway(const QStringList& used)
{
    static const QRegularExpression dotted(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$"));
    std::set<quint32> taken;
    for (const auto& address : used)
        if (dotted.match(address).hasMatch())
            taken.insert(ip4(address) & ~quint32(3));
    for (const auto& candidate : gatewayCandidates())
        if (!taken.contains(ip4(candidate.section(QLatin1Char('/'), 0, 0)) & ~quint32(3)))
            return candidate;
    return gatewayCandidates().front();
}

Json adaptConfig(Json config, const QString& appsMode, const QStringList& apps, const QString& gateway,
                 const QString& logDir)
{
    if (!config.is_object())
        throw JsonFormatError("config: not a JSON object");

    Json log = Json::object();
    log["loglevel"] = "warning";
    log["error"] = toJson(QDir::toNativeSeparators(logDir + QStringLiteral("/xray.log")));
    config["log"] = log;

    for (auto& inbound : requiredArray(config, "inbounds")) {
        if (isTun(inbound))
            inbound["settings"] =
                tunSettings(gateway, plainDnsAddresses(requiredArray(config, "dns", "servers")));
    }

    const Json front = programRules(appsMode, apps);
    if (!front.empty()) {
        Json& rules = requiredArray(config, "routing", "rules");
        rules.insert(rules.begin(), front.begin(), front.end());
    }
    return config;
}

bool hasTunInbound(const Json& config)
{
    const auto inbounds = config.find("inbounds");  // end() for anything but an object
    return inbounds != config.end() && inbounds->is_array() &&
           std::any_of(inbounds->begin(), inbounds->end(), isTun);
}

}  // namespace tovra
