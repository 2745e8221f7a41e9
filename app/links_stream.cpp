// Stream settings of VLESS, VMess and Trojan links: transport, TLS or REALITY, and the TLS-hello
// fragment mask.
#include "app/links_internal.h"

namespace tovra {

namespace {

const QStringList kNetworks = {QStringLiteral("tcp"),         QStringLiteral("kcp"),
                               QStringLiteral("ws"),          QStringLiteral("grpc"),
                               QStringLiteral("httpupgrade"), QStringLiteral("xhttp")};

template <typename Keep> QString leadingRun(const QString& text, Keep keep)
{
    qsizetype end = 0;
    while (end < text.size() && keep(text[end]))
        ++end;
    return text.left(end);
}

QString networkOf(const Query& query)
{
    QString network = leadingRun(query.value(u"type", QStringLiteral("tcp")).toLower(), [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
               (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
    });
    if (network == QLatin1String("splithttp"))
        return QStringLiteral("xhttp");
    if (!kNetworks.contains(network))
        return QStringLiteral("tcp");
    return network;
}

QString securityOf(const Query& query, const QString& defaultSecurity)
{
    QString security =
        leadingRun(query.value(u"security", defaultSecurity).toLower(), [](QChar c) { return c.isLetter(); });
    if (security.isEmpty())
        security = defaultSecurity;
    if (security != QLatin1String("tls") && security != QLatin1String("reality"))
        return QStringLiteral("none");
    return security;
}

Json splitList(const QString& text)
{
    Json list = Json::array();
    for (const QString& piece : text.split(QLatin1Char(',')))
        list.push_back(utf8(piece));
    return list;
}

Json realitySettings(const Query& query)
{
    Json settings = objectWithRoom(6);
    settings["serverName"] = utf8(query.value(u"sni"));
    settings["fingerprint"] = utf8(query.value(u"fp", QStringLiteral("chrome")));
    settings["publicKey"] = utf8(query.value(u"pbk"));
    settings["shortId"] = utf8(query.value(u"sid"));
    settings["spiderX"] = utf8(query.value(u"spx"));
    if (query.nonEmpty(u"pqv"))
        settings["mldsa65Verify"] = utf8(*query.get(u"pqv"));
    return settings;
}

Json tlsSettings(const Query& query, const QString& host, const QString& serverHost)
{
    Json pins = _pin(query);
    Json settings = objectWithRoom(3 + pins.size());
    settings["serverName"] = utf8(query.get(u"sni").value_or(host.isEmpty() ? serverHost : host));
    settings["fingerprint"] = utf8(query.value(u"fp", QStringLiteral("chrome")));
    if (query.nonEmpty(u"alpn"))
        settings["alpn"] = splitList(*query.get(u"alpn"));
    for (auto& [key, value] : pins.items())
        settings[key] = std::move(value);
    return settings;
}

QString pathOrRoot(const QString& path)
{
    return path.isEmpty() ? QStringLiteral("/") : path;
}

// The transport's own member, or nothing for plain TCP.
void addTransport(Json& stream, const QString& network, const Query& query, const QString& host,
                  const QString& path)
{
    if (network == QLatin1String("tcp")) {
        if (query.value(u"headerType") != QLatin1String("http"))
            return;
        Json request = objectWithRoom(2);
        request["path"] = listOf(utf8(pathOrRoot(path)));
        if (!host.isEmpty())
            request["headers"] = jsonObject("Host", splitList(host));
        stream["tcpSettings"] =
            jsonObject("header", jsonObject("type", "http", "request", std::move(request)));
    } else if (network == QLatin1String("ws") || network == QLatin1String("httpupgrade")) {
        Json settings = objectWithRoom(2);
        settings["path"] = utf8(pathOrRoot(path));
        if (!host.isEmpty())
            settings["host"] = utf8(host);
        stream[network == QLatin1String("ws") ? "wsSettings" : "httpupgradeSettings"] = std::move(settings);
    } else if (network == QLatin1String("grpc")) {
        Json settings = objectWithRoom(3);
        settings["serviceName"] = utf8(query.get(u"serviceName").value_or(path));
        settings["multiMode"] = query.value(u"mode") == QLatin1String("multi");
        if (query.nonEmpty(u"authority"))
            settings["authority"] = utf8(*query.get(u"authority"));
        stream["grpcSettings"] = std::move(settings);
    } else if (network == QLatin1String("xhttp")) {
        Json settings = objectWithRoom(4);
        settings["path"] = utf8(pathOrRoot(path));
        if (!host.isEmpty())
            settings["host"] = utf8(host);
        if (query.nonEmpty(u"mode"))
            settings["mode"] = utf8(*query.get(u"mode"));
        if (query.nonEmpty(u"extra")) {
            try {
                settings["extra"] = parseOutsideJson(*query.get(u"extra"));
            } catch (const std::exception&) {
                // An unreadable "extra" is left out; the rest of the link still works.
            }
        }
        stream["xhttpSettings"] = std::move(settings);
    } else if (network == QLatin1String("kcp")) {
        Json settings = objectWithRoom(2);
        settings["header"] = jsonObject("type", utf8(query.value(u"headerType", QStringLiteral("none"))));
        if (query.nonEmpty(u"seed"))
            settings["seed"] = utf8(*query.get(u"seed"));
        stream["kcpSettings"] = std::move(settings);
    }
}

} // namespace

Json _pin(const Query& query)
{
    Json members = objectWithRoom(2);
    std::optional<QString> pin = query.get(u"pcs");
    if (!pin)
        pin = query.get(u"pinSHA256");
    if (!pin)
        pin = query.get(u"pinsha256");
    if (pin && !pin->isEmpty())
        members["pinnedPeerCertSha256"] = utf8(QString(*pin).remove(QLatin1Char(':')));
    if (query.nonEmpty(u"vcn"))
        members["verifyPeerCertByName"] = utf8(*query.get(u"vcn"));
    return members;
}

Json _stream(const Query& query, const QString& host, const QString& defaultSecurity)
{
    const QString network = networkOf(query);
    const QString security = securityOf(query, defaultSecurity);
    Json stream = objectWithRoom(5);
    stream["network"] = utf8(network);
    stream["security"] = utf8(security);
    const QString hostHeader = query.value(u"host");
    const QString path = query.value(u"path");
    if (security == QLatin1String("reality"))
        stream["realitySettings"] = realitySettings(query);
    else if (security == QLatin1String("tls"))
        stream["tlsSettings"] = tlsSettings(query, hostHeader, host);
    addTransport(stream, network, query, hostHeader, path);
    if (security != QLatin1String("none") && network != QLatin1String("kcp")) {
        stream["finalmask"] = jsonObject(
            "tcp",
            listOf(jsonObject("type", "fragment", "settings",
                              jsonObject("packets", "tlshello", "length", "10-20", "delays", listOf("0")))));
    }
    return stream;
}

} // namespace tovra
