// Hysteria2 links and their port hopping. The authority may hold a port list such as
// "443,20000-30000", which no URL parser takes, so it is read by hand.
#include "app/links_internal.h"

#include <algorithm>
#include <random>

#include <QSet>

#include "app/links.h"

namespace tovra {

namespace {

// The parts of "(hysteria2|hy2)://auth@host:ports" (the host bracketed when IPv6); the rest of the
// link is not looked at.
struct HysteriaAuthority
{
    QStringView auth;
    QStringView host; // brackets kept
    QStringView portText;
};

std::optional<HysteriaAuthority> matchAuthority(QStringView link)
{
    QStringView rest;
    if (link.startsWith(QLatin1String("hysteria2://")))
        rest = link.mid(12);
    else if (link.startsWith(QLatin1String("hy2://")))
        rest = link.mid(6);
    else
        return std::nullopt;
    const qsizetype at = rest.indexOf(QLatin1Char('@'));
    if (at < 0)
        return std::nullopt;
    HysteriaAuthority parts;
    parts.auth = rest.left(at);
    rest = rest.mid(at + 1);
    qsizetype hostEnd = 0;
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        if (close < 2)
            return std::nullopt;
        hostEnd = close + 1;
    } else {
        static const QString stops = QStringLiteral(":/?#[]");
        while (hostEnd < rest.size() && !stops.contains(rest[hostEnd]))
            ++hostEnd;
        if (hostEnd == 0)
            return std::nullopt;
    }
    parts.host = rest.left(hostEnd);
    rest = rest.mid(hostEnd);
    if (rest.startsWith(QLatin1Char(':')))
        rest = rest.mid(1);
    qsizetype portEnd = 0;
    while (portEnd < rest.size() && (isAsciiDigit(rest[portEnd]) || rest[portEnd] == QLatin1Char(',') ||
                                     rest[portEnd] == QLatin1Char('-')))
        ++portEnd;
    parts.portText = rest.left(portEnd);
    return parts;
}

// Query and fragment of a Hysteria2 link: everything up to the first "?" or "#" is replaced by a
// plain authority so that the URL parser accepts the rest.
std::optional<ParsedUrl> tailUrl(QStringView link)
{
    const qsizetype scheme = link.indexOf(QLatin1String("://"));
    if (scheme <= 0)
        return std::nullopt;
    for (qsizetype i = 0; i < scheme; ++i) {
        const QChar c = link[i];
        if (!isAsciiDigit(c) && !(c >= QLatin1Char('a') && c <= QLatin1Char('z')) &&
            !(c >= QLatin1Char('A') && c <= QLatin1Char('Z')) && c != QLatin1Char('_'))
            return std::nullopt;
    }
    qsizetype end = scheme + 3;
    while (end < link.size() && link[end] != QLatin1Char('?') && link[end] != QLatin1Char('#'))
        ++end;
    return parseUrl(QString(QStringLiteral("x://h/") + link.mid(end).toString()));
}

bool isPortPiece(QStringView piece)
{
    const qsizetype dash = piece.indexOf(QLatin1Char('-'));
    auto digits = [](QStringView text) {
        if (text.isEmpty())
            return false;
        for (QChar c : text) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        return true;
    };
    return dash < 0 ? digits(piece) : digits(piece.left(dash)) && digits(piece.mid(dash + 1));
}

// One generator for the process; hop ports need no cryptographic quality.
std::mt19937& hopRandom()
{
    static std::mt19937 generator{std::random_device{}()};
    return generator;
}

int uniform(int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(hopRandom());
}

} // namespace

std::optional<QString> hopPorts(const QString& portText, const std::optional<QString>& mport)
{
    QStringList pieces = portText.split(QLatin1Char(','));
    if (mport)
        pieces += mport->split(QLatin1Char(','));
    QStringList kept;
    QSet<QString> seen;
    bool anyRange = false;
    for (const QString& piece : pieces) {
        const QString trimmed = piece.trimmed();
        if (!isPortPiece(trimmed) || seen.contains(trimmed))
            continue;
        seen.insert(trimmed);
        anyRange = anyRange || trimmed.contains(QLatin1Char('-'));
        kept.append(trimmed);
    }
    if (kept.size() < 2 && !anyRange)
        return std::nullopt;
    return kept.join(QLatin1Char(','));
}

std::optional<int> randomHopPort(const QString& link, int currentPort)
{
    const auto parts = matchAuthority(link);
    const auto tail = tailUrl(link);
    Query query;
    try {
        if (tail && tail->query)
            query = Query(*tail->query);
    } catch (const LinkError&) {
        // A query that does not decode offers no mport; the authority's list still counts.
    }
    const auto list = hopPorts(parts ? parts->portText.toString() : QString(), query.get(u"mport"));
    if (!list)
        return std::nullopt;
    std::vector<int> candidates;
    for (QStringView piece : QStringView(*list).split(QLatin1Char(','))) {
        const qsizetype dash = piece.indexOf(QLatin1Char('-'));
        if (dash < 0) {
            const auto port = decimalPort(piece);
            if (port && *port != currentPort)
                candidates.push_back(*port);
            continue;
        }
        // Numbers beyond the port range cannot be dialled; such pieces give nothing.
        const auto low = decimalPort(piece.left(dash));
        const auto high = decimalPort(piece.mid(dash + 1));
        if (low && high && *high > *low)
            candidates.push_back(uniform(*low, *high));
    }
    if (auto drawn = std::find(candidates.begin(), candidates.end(), currentPort); drawn != candidates.end())
        candidates.erase(drawn);
    if (candidates.empty())
        return std::nullopt;
    return candidates[static_cast<std::size_t>(uniform(0, static_cast<int>(candidates.size()) - 1))];
}

std::shared_ptr<const Server> _hysteria2(const QString& link)
{
    const auto parts = matchAuthority(link);
    if (!parts)
        return nullptr;
    const auto auth = percentDecoded(parts->auth);
    if (!auth)
        return nullptr;
    QString host = parts->host.toString();
    if (host.startsWith(QLatin1Char('['))) {
        host.remove(QLatin1Char('['));
        host.remove(QLatin1Char(']'));
    }
    int port = 443;
    const QStringView portText = parts->portText;
    qsizetype digitsStart = 0;
    while (digitsStart < portText.size() && !isAsciiDigit(portText[digitsStart]))
        ++digitsStart;
    qsizetype digitsEnd = digitsStart;
    while (digitsEnd < portText.size() && isAsciiDigit(portText[digitsEnd]))
        ++digitsEnd;
    if (digitsEnd > digitsStart) {
        const auto first = decimalPort(portText.mid(digitsStart, digitsEnd - digitsStart));
        if (!first)
            return nullptr;
        port = *first;
    }
    const auto tail = tailUrl(link);
    if (!tail)
        return nullptr;
    const Query query = tail->query ? Query(*tail->query) : Query();
    const auto ports = hopPorts(parts->portText.toString(), query.get(u"mport"));

    Json pins = _pin(query);
    Json tls = objectWithRoom(2 + pins.size());
    tls["serverName"] = utf8(query.get(u"sni").value_or(host));
    // An empty "alpn=" would offer an empty protocol name, which TLS forbids: it keeps the default.
    Json alpn = Json::array();
    const QString protocols = query.nonEmpty(u"alpn") ? *query.get(u"alpn") : QStringLiteral("h3");
    for (const QString& protocol : protocols.split(QLatin1Char(',')))
        alpn.push_back(utf8(protocol));
    tls["alpn"] = std::move(alpn);
    for (auto& [key, value] : pins.items())
        tls[key] = std::move(value);

    Json finalmask = objectWithRoom(2);
    finalmask["quicParams"] =
        jsonObject("congestion", "bbr", "bbrProfile", "standard", "maxIdleTimeout", 30, "keepAlivePeriod", 15,
                   "initStreamReceiveWindow", 8388608, "maxStreamReceiveWindow", 16777216,
                   "initConnectionReceiveWindow", 20971520, "maxConnectionReceiveWindow", 41943040);
    const bool salamander = query.value(u"obfs") == QLatin1String("salamander");
    if (salamander || ports) {
        Json udp = Json::array();
        if (salamander) {
            udp.push_back(jsonObject("type", "salamander", "settings",
                                     jsonObject("password", utf8(query.value(u"obfs-password")))));
        }
        if (ports) {
            udp.push_back(jsonObject(
                "type", "udphop", "settings",
                jsonObject("mode", "intervalRemote", "interval", "10-30", "remotePorts", utf8(*ports))));
        }
        finalmask["udp"] = std::move(udp);
    }

    Json stream =
        jsonObject("network", "hysteria", "hysteriaSettings", jsonObject("version", 2, "auth", utf8(*auth)),
                   "security", "tls", "tlsSettings", std::move(tls), "finalmask", std::move(finalmask));
    Json outbound = jsonObject("tag", "proxy", "protocol", "hysteria", "settings",
                               jsonObject("version", 2, "address", utf8(host), "port", port),
                               "streamSettings", std::move(stream));
    return makeServer(link, _name(*tail, host), "hysteria", host, port, std::move(outbound));
}

} // namespace tovra
