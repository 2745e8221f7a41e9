#include "app/vpn/vpn_config.h"

#include <set>

#include <QDir>
#include <QRegularExpression>

#include "app/model/models.h"

namespace tovra {

namespace {

Json parseObject(const QString& config)
{
    Json root;
    try {
        root = Json::parse(config.toStdString());
    } catch (const Json::exception& e) {
        throw JsonFormatError(std::string("config: ") + e.what());
    }
    if (!root.is_object())
        throw JsonFormatError("config: not a JSON object");
    return root;
}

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

Json rule(std::initializer_list<std::pair<const char*, Json>> fields)
{
    Json out = Json::object();
    out["type"] = "field";
    for (const auto& [key, value] : fields)
        out[key] = value;
    return out;
}

Json programRules(const QString& appsMode, const Json& programs)
{
    if (appsMode == QLatin1String("bypass"))
        return Json::array({rule({{"process", programs}, {"outboundTag", "direct"}})});
    if (appsMode == QLatin1String("only"))
        return Json::array({rule({{"port", "53"}, {"outboundTag", "proxy"}}),
                            rule({{"process", programs}, {"outboundTag", "proxy"}}),
                            rule({{"network", "tcp,udp"}, {"outboundTag", "direct"}})});
    return Json::array();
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

QString adaptConfig(const QString& config, const QString& appsMode, const QStringList& apps,
                    const QString& gateway, const QString& logDir)
{
    Json root = parseObject(config);

    Json log = Json::object();
    log["loglevel"] = "warning";
    log["error"] = toJson(QDir::toNativeSeparators(logDir + QStringLiteral("/xray.log")));
    root["log"] = log;

    for (auto& inbound : requiredArray(root, "inbounds")) {
        if (isTun(inbound))
            inbound["settings"] =
                tunSettings(gateway, plainDnsAddresses(requiredArray(root, "dns", "servers")));
    }

    Json programs = Json::array();
    for (const auto& app : apps)
        if (!app.trimmed().isEmpty())
            programs.push_back(toJson(app));
    if (!programs.empty() && appsMode != QLatin1String("off")) {
        const Json front = programRules(appsMode, programs);
        if (!front.empty()) {
            Json& rules = requiredArray(root, "routing", "rules");
            rules.insert(rules.begin(), front.begin(), front.end());
        }
    }
    return QString::fromStdString(root.dump());
}

bool hasTunInbound(const QString& config)
{
    try {
        const Json root = Json::parse(config.toStdString());
        if (root.is_object() && root.contains("inbounds") && root["inbounds"].is_array())
            for (const auto& inbound : root["inbounds"])
                if (isTun(inbound))
                    return true;
    } catch (const Json::exception&) {
    }
    return false;
}

}  // namespace tovra
