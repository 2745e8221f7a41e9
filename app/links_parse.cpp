// Share links to servers: the scheme dispatch and the VLESS, VMess, Trojan, Shadowsocks and SOCKS
// builders. Hysteria2 lives in links_hysteria.cpp, engine JSON in links_import.cpp.
#include "app/links_internal.h"

#include "app/links.h"

namespace tovra {

namespace {

const QString kXrayJson = QStringLiteral("xray-json:");

struct Scheme
{
    QLatin1String prefix;
    std::shared_ptr<const Server> (*build)(const QString&);
};

const Scheme kSchemes[] = {
    {QLatin1String("vless://"), _vless},         {QLatin1String("vmess://"), _vmess},
    {QLatin1String("trojan://"), _trojan},       {QLatin1String("ss://"), _shadowsocks},
    {QLatin1String("socks://"), _socks},         {QLatin1String("socks5://"), _socks},
    {QLatin1String("hysteria2://"), _hysteria2}, {QLatin1String("hy2://"), _hysteria2},
};

ParsedUrl requireUrl(const QString& link)
{
    auto url = parseUrl(link);
    if (!url)
        throw LinkError("malformed URL");
    return std::move(*url);
}

Query queryOf(const ParsedUrl& url)
{
    return url.query ? Query(*url.query) : Query();
}

std::shared_ptr<const Server> fromXrayJson(const QString& link)
{
    const Json object = parseOutsideJson(link.mid(kXrayJson.size()));
    QString name = QStringLiteral("Сервер");
    if (auto found = object.find("name"); found != object.end() && !found->is_null())
        name = qstr(*found);
    const Json& list = object.at("outbounds");
    if (!list.is_array())
        throw LinkError("outbounds: expected a list");
    std::vector<Json> outbounds;
    for (const Json& outbound : list) {
        if (!outbound.is_object())
            throw LinkError("outbounds: expected objects");
        outbounds.push_back(outbound);
    }
    return Server::fromOutbounds(name, outbounds, link);
}

// VMess object members as text; null counts as absent.
std::optional<QString> member(const Json& object, const char* name)
{
    auto found = object.find(name);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    return jsonText(*found);
}

QString nonEmptyOr(const std::optional<QString>& text, const QString& fallback)
{
    return text && !text->isEmpty() ? *text : fallback;
}

int integerOr0(const std::optional<QString>& text)
{
    if (!text)
        return 0;
    bool ok = false;
    const int value = text->toInt(&ok);
    return ok ? value : 0;
}

} // namespace

std::shared_ptr<const Server> Server::parse(const QString& text)
{
    try {
        const QString link = text.trimmed();
        for (const Scheme& scheme : kSchemes) {
            if (link.startsWith(scheme.prefix, Qt::CaseInsensitive))
                return scheme.build(link);
        }
        if (link.startsWith(kXrayJson))
            return fromXrayJson(link);
    } catch (const std::exception&) {
        // Any unusable text simply gives no server.
    }
    return nullptr;
}

std::shared_ptr<const Server> makeServer(const QString& link, QString name, const char* protocol,
                                         const QString& address, int port, Json outbound)
{
    auto server = std::make_shared<Server>();
    server->link = link;
    server->name = std::move(name);
    server->protocol = QString::fromLatin1(protocol);
    server->address = address;
    server->port = port;
    server->outbound = std::move(outbound);
    return server;
}

QString _name(const ParsedUrl& url, const QString& fallback)
{
    if (!url.fragment || url.fragment->isEmpty())
        return fallback;
    return percentDecoded(*url.fragment).value_or(*url.fragment);
}

QString _user(const ParsedUrl& url)
{
    return percentDecoded(url.userInfo).value_or(url.userInfo);
}

std::shared_ptr<const Server> _vless(const QString& link)
{
    const ParsedUrl url = requireUrl(link);
    if (url.host.isEmpty() || url.userInfo.isEmpty())
        return nullptr;
    const Query query = queryOf(url);
    const int port = url.port.value_or(443);
    Json user = objectWithRoom(3);
    user["id"] = utf8(_user(url));
    user["encryption"] = utf8(query.value(u"encryption", QStringLiteral("none")));
    if (query.nonEmpty(u"flow"))
        user["flow"] = utf8(*query.get(u"flow"));
    Json outbound = jsonObject("tag", "proxy", "protocol", "vless", "settings",
                               jsonObject("vnext", listOf(jsonObject("address", utf8(url.host), "port", port,
                                                                     "users", listOf(std::move(user))))),
                               "streamSettings", _stream(query, url.host));
    return makeServer(link, _name(url, url.host), "vless", url.host, port, std::move(outbound));
}

std::shared_ptr<const Server> _vmess(const QString& link)
{
    const Json object = parseOutsideJson(_b64(link.mid(QLatin1String("vmess://").size())));
    if (!object.is_object())
        return nullptr;
    const QString address = member(object, "add").value_or(QString());
    const int port = portNumber(member(object, "port").value_or(QString()));
    if (address.isEmpty() || port == 0)
        return nullptr;

    // The object's members, restated as the query a VLESS link would carry.
    Query query;
    const QString network = member(object, "net").value_or(QStringLiteral("tcp"));
    query.add(QStringLiteral("type"), network);
    query.add(QStringLiteral("security"), member(object, "tls") == QStringLiteral("tls")
                                              ? QStringLiteral("tls")
                                              : QStringLiteral("none"));
    const QString headerType = member(object, "type").value_or(QString());
    if (!headerType.isEmpty() && headerType != QLatin1String("none"))
        query.add(QStringLiteral("headerType"), headerType);
    for (const char* name : {"host", "path", "sni", "alpn", "fp"}) {
        QString value = member(object, name).value_or(QString());
        if (!value.isEmpty())
            query.add(QString::fromLatin1(name), std::move(value));
    }
    const QString path = member(object, "path").value_or(QString());
    if (network == QLatin1String("grpc") && !path.isEmpty())
        query.add(QStringLiteral("serviceName"), path);

    Json user = jsonObject("id", utf8(member(object, "id").value_or(QString())), "security",
                           utf8(nonEmptyOr(member(object, "scy"), QStringLiteral("auto"))), "alterId",
                           integerOr0(member(object, "aid")));
    Json outbound = jsonObject("tag", "proxy", "protocol", "vmess", "settings",
                               jsonObject("vnext", listOf(jsonObject("address", utf8(address), "port", port,
                                                                     "users", listOf(std::move(user))))),
                               "streamSettings", _stream(query, address));
    return makeServer(link, member(object, "ps").value_or(address), "vmess", address, port,
                      std::move(outbound));
}

std::shared_ptr<const Server> _trojan(const QString& link)
{
    const ParsedUrl url = requireUrl(link);
    if (url.host.isEmpty() || url.userInfo.isEmpty())
        return nullptr;
    const Query query = queryOf(url);
    const int port = url.port.value_or(443);
    Json entry = objectWithRoom(4);
    entry["address"] = utf8(url.host);
    entry["port"] = port;
    entry["password"] = utf8(_user(url));
    if (query.nonEmpty(u"flow"))
        entry["flow"] = utf8(*query.get(u"flow"));
    Json outbound = jsonObject("tag", "proxy", "protocol", "trojan", "settings",
                               jsonObject("servers", listOf(std::move(entry))), "streamSettings",
                               _stream(query, url.host, QStringLiteral("tls")));
    return makeServer(link, _name(url, url.host), "trojan", url.host, port, std::move(outbound));
}

// Three forms: base64(method:password)@host:port, method:password@host:port percent-encoded, and
// base64(method:password@host:port). Read by hand: base64 may hold "/" and "=".
std::shared_ptr<const Server> _shadowsocks(const QString& link)
{
    QString rest = link.mid(5);
    QString name;
    if (const qsizetype hash = rest.indexOf(QLatin1Char('#')); hash >= 0) {
        auto decoded = percentDecoded(QStringView(rest).mid(hash + 1));
        if (!decoded)
            return nullptr;
        name = *decoded;
        rest.truncate(hash);
    }
    Query query;
    if (const qsizetype question = rest.indexOf(QLatin1Char('?')); question >= 0) {
        query = Query(rest.mid(question + 1));
        rest.truncate(question);
    }
    if (query.nonEmpty(u"plugin"))
        return nullptr;
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);

    QString credentials;
    QString hostPort;
    if (const qsizetype at = rest.lastIndexOf(QLatin1Char('@')); at >= 0) {
        const QStringView raw = QStringView(rest).left(at);
        auto decoded = percentDecoded(raw);
        if (!decoded)
            return nullptr;
        credentials = decoded->contains(QLatin1Char(':')) ? *decoded : _b64(raw.toString());
        hostPort = rest.mid(at + 1);
    } else {
        const QString whole = _b64(rest);
        const qsizetype innerAt = whole.lastIndexOf(QLatin1Char('@'));
        if (innerAt < 0)
            return nullptr;
        credentials = whole.left(innerAt);
        hostPort = whole.mid(innerAt + 1);
    }
    const qsizetype colon = credentials.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return nullptr;
    auto url = parseUrl(QString(QStringLiteral("ss://") + hostPort));
    if (!url || url->host.isEmpty() || !url->port)
        return nullptr;

    Json entry = jsonObject("address", utf8(url->host), "port", *url->port, "method",
                            utf8(credentials.left(colon)), "password", utf8(credentials.mid(colon + 1)));
    Json outbound = jsonObject("tag", "proxy", "protocol", "shadowsocks", "settings",
                               jsonObject("servers", listOf(std::move(entry))));
    return makeServer(link, name.isEmpty() ? url->host : name, "shadowsocks", url->host, *url->port,
                      std::move(outbound));
}

std::shared_ptr<const Server> _socks(const QString& link)
{
    const ParsedUrl url = requireUrl(link);
    if (url.host.isEmpty())
        return nullptr;
    const int port = url.port.value_or(1080);
    QString credentials;
    if (!url.userInfo.isEmpty()) {
        auto decoded = percentDecoded(url.userInfo);
        if (!decoded)
            return nullptr;
        credentials = *decoded;
        if (!credentials.contains(QLatin1Char(':'))) {
            // Some services hand out base64 of user:pass; a plain user name stays as it is.
            if (auto bytes = base64Bytes(credentials)) {
                if (auto text = strictUtf8(*bytes))
                    credentials = *text;
            }
        }
    }
    const qsizetype colon = credentials.indexOf(QLatin1Char(':'));
    const QString user = colon < 0 ? credentials : credentials.left(colon);
    const QString pass = colon < 0 ? QString() : credentials.mid(colon + 1);
    Json settings = objectWithRoom(4);
    settings["address"] = utf8(url.host);
    settings["port"] = port;
    if (!user.isEmpty())
        settings["user"] = utf8(user);
    if (!pass.isEmpty())
        settings["pass"] = utf8(pass);
    Json outbound = jsonObject("tag", "proxy", "protocol", "socks", "settings", std::move(settings));
    return makeServer(link, _name(url, url.host), "socks", url.host, port, std::move(outbound));
}

} // namespace tovra
