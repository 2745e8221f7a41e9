// Stream settings of VLESS, VMess and Trojan links: transport, TLS or REALITY, and the TLS-hello
// fragment mask.
#include "app/links/links_internal.h"

#include <algorithm>
#include <string_view>

namespace tovra {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kNetworks[] = {"tcp"sv, "kcp"sv, "ws"sv, "grpc"sv, "httpupgrade"sv, "xhttp"sv};

QChar asciiLower(QChar c)
{
    return c >= QLatin1Char('A') && c <= QLatin1Char('Z') ? QChar(c.unicode() + 0x20) : c;
}

// The leading run of the lowered text whose characters `keep` accepts. While the text is ASCII the
// run is a view of the text itself, not yet lowered (compare it with sameLowered). Past ASCII the whole
// text is lowered into `storage` first, since lowering can turn a character into ASCII or into two.
template <typename Keep>
QStringView loweredRun(QStringView text, QString& storage, Keep keep)
{
    qsizetype end = 0;
    while (end < text.size() && text[end].unicode() < 0x80 && keep(asciiLower(text[end])))
        ++end;
    if (end == text.size() || text[end].unicode() < 0x80)
        return text.left(end);
    storage = text.toString().toLower();
    end = 0;
    while (end < storage.size() && keep(storage[end]))
        ++end;
    return QStringView(storage).left(end);
}

// A run of loweredRun equals the lower-case ASCII name.
bool sameLowered(QStringView run, std::string_view name)
{
    if (run.size() != static_cast<qsizetype>(name.size()))
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (asciiLower(run[static_cast<qsizetype>(i)]) != QLatin1Char(name[i]))
            return false;
    }
    return true;
}

std::string_view networkOf(const Query& query)
{
    QString storage;
    const QStringView network = loweredRun(query.value(u"type", u"tcp"), storage, [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
               (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
    });
    if (sameLowered(network, "splithttp"))
        return "xhttp";
    const auto known = std::find_if(std::begin(kNetworks), std::end(kNetworks),
                                    [&](std::string_view name) { return sameLowered(network, name); });
    return known == std::end(kNetworks) ? "tcp"sv : *known;
}

std::string_view securityOf(const Query& query, QStringView defaultSecurity)
{
    QString storage;
    QStringView security =
        loweredRun(query.value(u"security", defaultSecurity), storage, [](QChar c) { return c.isLetter(); });
    if (security.isEmpty())
        security = defaultSecurity;
    for (std::string_view known : {"tls"sv, "reality"sv}) {
        if (sameLowered(security, known))
            return known;
    }
    return "none";
}

Json string(std::string_view text)
{
    return Json(std::string(text));
}

Json realitySettings(const Query& query)
{
    Json settings = objectWithRoom(6);
    put(settings, "serverName", utf8(query.value(u"sni")));
    put(settings, "fingerprint", utf8(query.value(u"fp", u"chrome")));
    put(settings, "publicKey", utf8(query.value(u"pbk")));
    put(settings, "shortId", utf8(query.value(u"sid")));
    put(settings, "spiderX", utf8(query.value(u"spx")));
    if (query.nonEmpty(u"pqv"))
        put(settings, "mldsa65Verify", utf8(*query.get(u"pqv")));
    return settings;
}

Json tlsSettings(const Query& query, QStringView host, QStringView serverHost)
{
    Json settings = objectWithRoom(5);
    put(settings, "serverName", utf8(query.get(u"sni").value_or(host.isEmpty() ? serverHost : host)));
    put(settings, "fingerprint", utf8(query.value(u"fp", u"chrome")));
    if (query.nonEmpty(u"alpn"))
        put(settings, "alpn", textList(*query.get(u"alpn")));
    addPins(settings, query);
    return settings;
}

QStringView pathOrRoot(QStringView path)
{
    return path.isEmpty() ? QStringView(u"/") : path;
}

// The transport's own member, or nothing for plain TCP.
void addTransport(Json& stream, std::string_view network, const Query& query, QStringView host,
                  QStringView path)
{
    if (network == "tcp") {
        if (query.value(u"headerType") != QLatin1String("http"))
            return;
        Json request = objectWithRoom(2);
        put(request, "path", listOf(utf8(pathOrRoot(path))));
        if (!host.isEmpty())
            put(request, "headers", jsonObject("Host", textList(host)));
        put(stream, "tcpSettings",
            jsonObject("header", jsonObject("type", "http", "request", std::move(request))));
    } else if (network == "ws" || network == "httpupgrade") {
        Json settings = objectWithRoom(2);
        put(settings, "path", utf8(pathOrRoot(path)));
        if (!host.isEmpty())
            put(settings, "host", utf8(host));
        put(stream, network == "ws" ? "wsSettings" : "httpupgradeSettings", std::move(settings));
    } else if (network == "grpc") {
        Json settings = objectWithRoom(3);
        put(settings, "serviceName", utf8(query.get(u"serviceName").value_or(path)));
        put(settings, "multiMode", query.value(u"mode") == QLatin1String("multi"));
        if (query.nonEmpty(u"authority"))
            put(settings, "authority", utf8(*query.get(u"authority")));
        put(stream, "grpcSettings", std::move(settings));
    } else if (network == "xhttp") {
        Json settings = objectWithRoom(4);
        put(settings, "path", utf8(pathOrRoot(path)));
        if (!host.isEmpty())
            put(settings, "host", utf8(host));
        if (query.nonEmpty(u"mode"))
            put(settings, "mode", utf8(*query.get(u"mode")));
        if (query.nonEmpty(u"extra")) {
            try {
                put(settings, "extra", parseOutsideJson(*query.get(u"extra")));
            } catch (const std::exception&) {
                // An unreadable "extra" is left out; the rest of the link still works.
            }
        }
        put(stream, "xhttpSettings", std::move(settings));
    } else if (network == "kcp") {
        Json settings = objectWithRoom(2);
        put(settings, "header", jsonObject("type", utf8(query.value(u"headerType", u"none"))));
        if (query.nonEmpty(u"seed"))
            put(settings, "seed", utf8(*query.get(u"seed")));
        put(stream, "kcpSettings", std::move(settings));
    }
}

}  // namespace

void addPins(Json& tlsSettings, const Query& query)
{
    std::optional<QStringView> pin = query.get(u"pcs");
    if (!pin)
        pin = query.get(u"pinSHA256");
    if (!pin)
        pin = query.get(u"pinsha256");
    if (pin && !pin->isEmpty()) {
        // ':' is one byte in UTF-8 and never part of another character's bytes.
        std::string hex = utf8(*pin);
        std::erase(hex, ':');
        put(tlsSettings, "pinnedPeerCertSha256", std::move(hex));
    }
    if (query.nonEmpty(u"vcn"))
        put(tlsSettings, "verifyPeerCertByName", utf8(*query.get(u"vcn")));
}

Json _stream(const Query& query, QStringView host, QStringView defaultSecurity)
{
    const std::string_view network = networkOf(query);
    const std::string_view security = securityOf(query, defaultSecurity);
    Json stream = objectWithRoom(5);
    put(stream, "network", string(network));
    put(stream, "security", string(security));
    const QStringView hostHeader = query.value(u"host");
    const QStringView path = query.value(u"path");
    if (security == "reality")
        put(stream, "realitySettings", realitySettings(query));
    else if (security == "tls")
        put(stream, "tlsSettings", tlsSettings(query, hostHeader, host));
    addTransport(stream, network, query, hostHeader, path);
    if (security != "none" && network != "kcp") {
        put(stream, "finalmask",
            jsonObject("tcp", listOf(jsonObject("type", "fragment", "settings",
                                                jsonObject("packets", "tlshello", "length", "10-20", "delays",
                                                           listOf("0"))))));
    }
    return stream;
}

}  // namespace tovra
