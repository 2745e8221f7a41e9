// Hysteria2 links and their port hopping. The authority may hold a port list such as
// "443,20000-30000", which no URL parser takes, so it is read by hand.
#include "app/links/links_internal.h"

#include <algorithm>
#include <random>

#include <QSet>

#include "app/links/links.h"

namespace tovra {

namespace {

// The parts of "(hysteria2|hy2)://auth@host:ports" (the host bracketed when IPv6); the rest of the
// link is not looked at.
struct HysteriaAuthority
{
    QStringView auth;
    QStringView host;  // brackets kept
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
        auto isStop = [](QChar c) {
            return c == QLatin1Char(':') || c == QLatin1Char('/') || c == QLatin1Char('?') ||
                   c == QLatin1Char('#') || c == QLatin1Char('[') || c == QLatin1Char(']');
        };
        while (hostEnd < rest.size() && !isStop(rest[hostEnd]))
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

// Query and fragment of a Hysteria2 link, read from the first "?" or "#" on as a URL parser reads
// them; none when the scheme is malformed.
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
    QStringView rest = link.sliced(end);
    ParsedUrl tail;
    if (const qsizetype hash = rest.indexOf(QLatin1Char('#')); hash >= 0) {
        tail.fragment = rest.sliced(hash + 1);
        rest.truncate(hash);
    }
    if (rest.startsWith(QLatin1Char('?')))
        tail.query = rest.sliced(1);
    return tail;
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

}  // namespace

namespace {

// hopPorts over views. Short lists are searched for repeats; long ones (links come from outside) hashed.
std::optional<QString> hopList(QStringView portText, std::optional<QStringView> mport)
{
    constexpr std::size_t kSearched = 8;
    QVarLengthArray<QStringView, kSearched> kept;
    QSet<QStringView> seen;
    bool anyRange = false;
    auto take = [&](QStringView text) {
        qsizetype start = 0;
        while (true) {
            const qsizetype comma = text.indexOf(QLatin1Char(','), start);
            const QStringView piece = text.sliced(start, (comma < 0 ? text.size() : comma) - start).trimmed();
            if (isPortPiece(piece)) {
                if (seen.isEmpty() && kept.size() >= static_cast<qsizetype>(kSearched))
                    seen = QSet<QStringView>(kept.begin(), kept.end());
                const bool repeated = seen.isEmpty()
                                          ? std::find(kept.begin(), kept.end(), piece) != kept.end()
                                          : seen.contains(piece);
                if (!repeated) {
                    if (!seen.isEmpty())
                        seen.insert(piece);
                    anyRange = anyRange || piece.contains(QLatin1Char('-'));
                    kept.push_back(piece);
                }
            }
            if (comma < 0)
                return;
            start = comma + 1;
        }
    };
    take(portText);
    if (mport)
        take(*mport);
    if (kept.size() < 2 && !anyRange)
        return std::nullopt;
    QString list;
    for (QStringView piece : kept) {
        if (!list.isEmpty())
            list += QLatin1Char(',');
        list += piece;
    }
    return list;
}

}  // namespace

std::optional<QString> hopPorts(const QString& portText, const std::optional<QString>& mport)
{
    return hopList(portText, mport ? std::optional<QStringView>(*mport) : std::nullopt);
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
    const auto list = hopList(parts ? parts->portText : QStringView(), query.get(u"mport"));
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
    auto auth = percentDecodedUtf8(parts->auth);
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
    const auto ports = hopList(parts->portText, query.get(u"mport"));

    Json tls = objectWithRoom(4);
    put(tls, "serverName", utf8(query.get(u"sni").value_or(host)));
    // An empty "alpn=" would offer an empty protocol name, which TLS forbids: it keeps the default.
    put(tls, "alpn", textList(query.nonEmpty(u"alpn") ? *query.get(u"alpn") : QStringView(u"h3")));
    addPins(tls, query);

    Json finalmask = objectWithRoom(2);
    put(finalmask, "quicParams",
        jsonObject("congestion", "bbr", "bbrProfile", "standard", "maxIdleTimeout", 30, "keepAlivePeriod", 15,
                   "initStreamReceiveWindow", 8388608, "maxStreamReceiveWindow", 16777216,
                   "initConnectionReceiveWindow", 20971520, "maxConnectionReceiveWindow", 41943040));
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
        put(finalmask, "udp", std::move(udp));
    }

    Json stream = jsonObject("network", "hysteria", "hysteriaSettings",
                             jsonObject("version", 2, "auth", std::move(*auth)), "security", "tls",
                             "tlsSettings", std::move(tls), "finalmask", std::move(finalmask));
    Json outbound = jsonObject("tag", "proxy", "protocol", "hysteria", "settings",
                               jsonObject("version", 2, "address", utf8(host), "port", port),
                               "streamSettings", std::move(stream));
    return makeServer(link, _name(*tail, host), QStringLiteral("hysteria"), host, port, std::move(outbound));
}

}  // namespace tovra
