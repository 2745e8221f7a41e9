// Share links to servers: the scheme dispatch and the VLESS, Trojan, Shadowsocks and SOCKS builders.
// VMess lives in links_vmess.cpp, Hysteria2 in links_hysteria.cpp, engine JSON in links_import.cpp.
#include "app/links/links_internal.h"

#include "app/links/links.h"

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

// Whether the link starts with the lower-case prefix, case aside. Qt's case folding is needed only past
// ASCII, where it may fold a character into an ASCII one.
bool hasScheme(const QString& link, QLatin1String prefix)
{
    if (link.size() < prefix.size())
        return false;
    for (qsizetype i = 0; i < prefix.size(); ++i) {
        const char16_t u = link[i].unicode();
        if (u > 0x7f)
            return link.startsWith(prefix, Qt::CaseInsensitive);
        if ((u >= 'A' && u <= 'Z' ? u + 0x20 : u) != prefix[i].unicode())
            return false;
    }
    return true;
}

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
    const Json object = parseOutsideJson(QStringView(link).sliced(kXrayJson.size()));
    QString name = QStringLiteral("Сервер");
    if (auto found = object.find("name"); found != object.end() && !found->is_null())
        name = qstr(*found);
    const Json& list = object.at("outbounds");
    if (!list.is_array())
        throw LinkError("outbounds: expected a list");
    std::vector<Json> outbounds;
    outbounds.reserve(list.size());
    for (const Json& outbound : list) {
        if (!outbound.is_object())
            throw LinkError("outbounds: expected objects");
        outbounds.push_back(outbound);
    }
    return Server::fromOutbounds(name, outbounds, link);
}

// The decoded userinfo, else the raw one, as UTF-8.
std::string userUtf8(const ParsedUrl& url)
{
    auto decoded = percentDecodedUtf8(url.userInfo);
    return decoded ? std::move(*decoded) : utf8(url.userInfo);
}

}  // namespace

std::shared_ptr<const Server> Server::parse(const QString& text)
{
    try {
        const QString link = text.trimmed();
        for (const Scheme& scheme : kSchemes) {
            if (hasScheme(link, scheme.prefix))
                return scheme.build(link);
        }
        if (link.startsWith(kXrayJson))
            return fromXrayJson(link);
    } catch (const std::exception&) {
        // Any unusable text simply gives no server.
    }
    return nullptr;
}

std::shared_ptr<const Server> makeServer(const QString& link, QString name, QString protocol,
                                         const QString& address, int port, Json outbound)
{
    auto server = std::make_shared<Server>();
    server->link = link;
    server->name = std::move(name);
    server->protocol = std::move(protocol);
    server->address = address;
    server->port = port;
    server->outbound = std::move(outbound);
    return server;
}

QString _name(const ParsedUrl& url, const QString& fallback)
{
    if (!url.fragment || url.fragment->isEmpty())
        return fallback;
    auto decoded = percentDecoded(*url.fragment);
    return decoded ? std::move(*decoded) : url.fragment->toString();
}

std::shared_ptr<const Server> _vless(const QString& link)
{
    const ParsedUrl url = requireUrl(link);
    if (url.host.isEmpty() || url.userInfo.isEmpty())
        return nullptr;
    const Query query = queryOf(url);
    const int port = url.port.value_or(443);
    Json user = objectWithRoom(3);
    put(user, "id", userUtf8(url));
    put(user, "encryption", utf8(query.value(u"encryption", u"none")));
    if (query.nonEmpty(u"flow"))
        put(user, "flow", utf8(*query.get(u"flow")));
    Json outbound = jsonObject("tag", "proxy", "protocol", "vless", "settings",
                               jsonObject("vnext", listOf(jsonObject("address", utf8(url.host), "port", port,
                                                                     "users", listOf(std::move(user))))),
                               "streamSettings", _stream(query, url.host));
    return makeServer(link, _name(url, url.host), QStringLiteral("vless"), url.host, port,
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
    put(entry, "address", utf8(url.host));
    put(entry, "port", port);
    put(entry, "password", userUtf8(url));
    if (query.nonEmpty(u"flow"))
        put(entry, "flow", utf8(*query.get(u"flow")));
    Json outbound = jsonObject("tag", "proxy", "protocol", "trojan", "settings",
                               jsonObject("servers", listOf(std::move(entry))), "streamSettings",
                               _stream(query, url.host, u"tls"));
    return makeServer(link, _name(url, url.host), QStringLiteral("trojan"), url.host, port,
                      std::move(outbound));
}

// Three forms: base64(method:password)@host:port, method:password@host:port percent-encoded, and
// base64(method:password@host:port). Read by hand: base64 may hold "/" and "=".
std::shared_ptr<const Server> _shadowsocks(const QString& link)
{
    QStringView rest = QStringView(link).sliced(5);
    QString name;
    if (const qsizetype hash = rest.indexOf(QLatin1Char('#')); hash >= 0) {
        auto decoded = percentDecoded(rest.sliced(hash + 1));
        if (!decoded)
            return nullptr;
        name = std::move(*decoded);
        rest.truncate(hash);
    }
    Query query;
    if (const qsizetype question = rest.indexOf(QLatin1Char('?')); question >= 0) {
        query = Query(rest.sliced(question + 1));
        rest.truncate(question);
    }
    if (query.nonEmpty(u"plugin"))
        return nullptr;
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);

    QString credentials;
    QString hostUrl = QStringLiteral("ss://");
    if (const qsizetype at = rest.lastIndexOf(QLatin1Char('@')); at >= 0) {
        const QStringView raw = rest.left(at);
        auto decoded = percentDecoded(raw);
        if (!decoded)
            return nullptr;
        credentials = decoded->contains(QLatin1Char(':')) ? std::move(*decoded) : base64Text(raw);
        hostUrl += rest.sliced(at + 1);
    } else {
        const QString whole = base64Text(rest);
        const qsizetype innerAt = whole.lastIndexOf(QLatin1Char('@'));
        if (innerAt < 0)
            return nullptr;
        credentials = whole.left(innerAt);
        hostUrl += QStringView(whole).sliced(innerAt + 1);
    }
    const qsizetype colon = credentials.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return nullptr;
    auto url = parseUrl(hostUrl);
    if (!url || url->host.isEmpty() || !url->port)
        return nullptr;

    const QStringView method = QStringView(credentials).left(colon);
    Json entry = jsonObject("address", utf8(url->host), "port", *url->port, "method", utf8(method),
                            "password", utf8(QStringView(credentials).sliced(colon + 1)));
    Json outbound = jsonObject("tag", "proxy", "protocol", "shadowsocks", "settings",
                               jsonObject("servers", listOf(std::move(entry))));
    return makeServer(link, name.isEmpty() ? url->host : name, QStringLiteral("shadowsocks"), url->host,
                      *url->port, std::move(outbound));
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
        credentials = std::move(*decoded);
        if (!credentials.contains(QLatin1Char(':'))) {
            // Some services hand out base64 of user:pass; a plain user name stays as it is.
            if (auto bytes = base64Bytes(credentials)) {
                if (auto text = strictUtf8(*bytes))
                    credentials = std::move(*text);
            }
        }
    }
    const qsizetype colon = credentials.indexOf(QLatin1Char(':'));
    const QStringView user = colon < 0 ? QStringView(credentials) : QStringView(credentials).left(colon);
    const QStringView pass = colon < 0 ? QStringView() : QStringView(credentials).sliced(colon + 1);
    Json settings = objectWithRoom(4);
    put(settings, "address", utf8(url.host));
    put(settings, "port", port);
    if (!user.isEmpty())
        put(settings, "user", utf8(user));
    if (!pass.isEmpty())
        put(settings, "pass", utf8(pass));
    Json outbound = jsonObject("tag", "proxy", "protocol", "socks", "settings", std::move(settings));
    return makeServer(link, _name(url, url.host), QStringLiteral("socks"), url.host, port,
                      std::move(outbound));
}

}  // namespace tovra
