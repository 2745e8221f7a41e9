#include "app/model/models.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include <QRegularExpression>
#include <QTimeZone>

namespace tovra {

namespace {

// Reading persisted JSON: a missing or null member takes its default; a member of the wrong JSON type
// fails the whole record, so a damaged store is noticed instead of read half-wrong.
void requireObject(const Json& json)
{
    if (!json.is_object())
        throw JsonFormatError("expected a JSON object");
}

const Json* member(const Json& json, const char* key)
{
    requireObject(json);
    const auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return nullptr;
    return &*it;
}

[[noreturn]] void wrongType(const char* key, const char* expected)
{
    throw JsonFormatError(std::string(key) + ": expected " + expected);
}

QString textOr(const Json& json, const char* key, const QString& fallback)
{
    const Json* v = member(json, key);
    if (!v)
        return fallback;
    if (!v->is_string())
        wrongType(key, "text");
    return qstr(*v);
}

std::optional<QString> optionalText(const Json& json, const char* key)
{
    const Json* v = member(json, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        wrongType(key, "text");
    return qstr(*v);
}

std::int64_t intOr(const Json& json, const char* key, std::int64_t fallback)
{
    const Json* v = member(json, key);
    if (!v)
        return fallback;
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
        wrongType(key, "integer");
    return v->get<std::int64_t>();
}

// With `problems`, a member that cannot be read keeps its default and is noted, so one damaged field
// never costs the rest of a stored record; without, it fails the record.
template <class Read>
void readMember(QStringList* problems, Read&& read)
{
    try {
        read();
    } catch (const JsonFormatError& e) {
        if (!problems)
            throw;
        problems->append(QString::fromUtf8(e.what()));
    }
}

bool boolOr(const Json& json, const char* key, bool fallback)
{
    const Json* v = member(json, key);
    if (!v)
        return fallback;
    if (!v->is_boolean())
        wrongType(key, "boolean");
    return v->get<bool>();
}

const Json* arrayMember(const Json& json, const char* key)
{
    const Json* v = member(json, key);
    if (v && !v->is_array())
        wrongType(key, "list");
    return v;
}

const Json* objectMember(const Json& json, const char* key)
{
    const Json* v = member(json, key);
    if (v && !v->is_object())
        wrongType(key, "object");
    return v;
}

QStringList textList(const Json& json, const char* key)
{
    QStringList out;
    if (const Json* list = arrayMember(json, key)) {
        for (const auto& item : *list) {
            if (!item.is_string())
                wrongType(key, "list of texts");
            out.append(qstr(item));
        }
    }
    return out;
}

Json listJson(const QStringList& list)
{
    Json out = Json::array();
    for (const auto& s : list)
        out.push_back(s.toStdString());
    return out;
}

Json optionalJson(const std::optional<QString>& s)
{
    return s ? Json(s->toStdString()) : Json(nullptr);
}

// Local time as ISO-8601 without a zone: milliseconds always, microseconds are never held by QDateTime.
QString isoLocal(const QDateTime& t)
{
    return t.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

// Lenient ISO-8601: date alone, or date and time (T or space), optional seconds and fraction of any
// length (cut to milliseconds, never rounded up into the next second), optional Z or offset.
std::optional<QDateTime> parseIso(const QString& text)
{
    static const QRegularExpression re(QStringLiteral(
        R"(^\s*([+-]?\d{4,6})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?\s*$)"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QString fraction = (m.captured(7) + QStringLiteral("000")).left(3);
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), fraction.toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const QString zone = m.captured(8);
    if (zone.isEmpty())
        return QDateTime(date, time);
    int offset = 0;
    if (zone.compare(QStringLiteral("z"), Qt::CaseInsensitive) != 0) {
        const QString digits = QString(zone).remove(QLatin1Char(':'));
        offset = digits.mid(1, 2).toInt() * 3600 + digits.mid(3, 2).toInt() * 60;
        if (zone.startsWith(QLatin1Char('-')))
            offset = -offset;
    }
    return QDateTime(date, time, QTimeZone(offset)).toLocalTime();
}

bool isRegionalIndicator(char32_t c)
{
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

}  // namespace

QString vpnStateName(VpnState state)
{
    switch (state) {
    case VpnState::disconnected: return QStringLiteral("disconnected");
    case VpnState::connecting: return QStringLiteral("connecting");
    case VpnState::connected: return QStringLiteral("connected");
    case VpnState::error: return QStringLiteral("error");
    }
    return {};
}

QString splitModeName(SplitMode mode)
{
    switch (mode) {
    case SplitMode::off: return QStringLiteral("off");
    case SplitMode::bypass: return QStringLiteral("bypass");
    case SplitMode::only: return QStringLiteral("only");
    }
    return {};
}

SplitMode splitModeFromName(const QString& name)
{
    for (auto mode : {SplitMode::off, SplitMode::bypass, SplitMode::only})
        if (splitModeName(mode) == name)
            return mode;
    throw JsonFormatError("unknown split mode \"" + name.toStdString() + "\"");
}

// --- Server derived values ---

namespace {

// A member of the outbound's "streamSettings", read in place: these are asked for every server of
// every list, so the settings are not copied.
const Json* streamMember(const Json& outbound, const char* key)
{
    const auto settings = outbound.find("streamSettings");
    if (settings == outbound.end() || !settings->is_object())
        return nullptr;
    const auto it = settings->find(key);
    return it != settings->end() ? &*it : nullptr;
}

QString streamText(const Json& outbound, const char* key, const QString& fallback)
{
    const Json* value = streamMember(outbound, key);
    return value && value->is_string() ? qstr(*value) : fallback;
}

}  // namespace

QString Server::security() const
{
    return streamText(outbound, "security", QStringLiteral("none"));
}

QString Server::network() const
{
    return streamText(outbound, "network", QStringLiteral("tcp"));
}

bool Server::isUdp() const
{
    return protocol == QLatin1String("hysteria") || network() == QLatin1String("kcp");
}

std::optional<QString> Server::salamander() const
{
    const Json* mask = streamMember(outbound, "finalmask");
    if (!mask || !mask->is_object())
        return std::nullopt;
    const auto udp = mask->find("udp");
    if (udp == mask->end() || !udp->is_array() || udp->empty())
        return std::nullopt;
    const Json& first = udp->front();
    if (!first.is_object() || first.value("type", Json()) != "salamander")
        return std::nullopt;
    const auto settings = first.find("settings");
    if (settings == first.end() || !settings->is_object())
        return std::nullopt;
    const auto password = settings->find("password");
    if (password == settings->end() || !password->is_string())
        return std::nullopt;
    return qstr(*password);
}

QString Server::id() const
{
    std::uint32_t hash = 0x811C9DC5u;
    for (const char byte : link.toUtf8()) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 16777619u;
    }
    return QString::number(hash, 16);
}

QString Server::flag() const
{
    const auto codePoints = name.trimmed().toUcs4();
    if (codePoints.size() >= 2 && isRegionalIndicator(codePoints[0]) && isRegionalIndicator(codePoints[1])) {
        const char32_t pair[] = {codePoints[0], codePoints[1]};
        return QString::fromUcs4(pair, 2);
    }
    return {};
}

QString Server::description() const
{
    static const std::map<QString, QString> labels = {
        {QStringLiteral("vless"), QStringLiteral("VLESS")},
        {QStringLiteral("vmess"), QStringLiteral("VMess")},
        {QStringLiteral("trojan"), QStringLiteral("Trojan")},
        {QStringLiteral("shadowsocks"), QStringLiteral("Shadowsocks")},
        {QStringLiteral("hysteria"), QStringLiteral("Hysteria2")},
        {QStringLiteral("socks"), QStringLiteral("SOCKS")},
    };
    const auto label = labels.find(protocol);
    QStringList parts{label != labels.end() ? label->second : protocol};
    const bool hysteria = protocol == QLatin1String("hysteria");
    if (!hysteria && protocol != QLatin1String("shadowsocks")) {
        const QString net = network();
        parts.append(net == QLatin1String("tcp") ? QStringLiteral("TCP") : net);
    }
    const QString sec = security();
    if (sec != QLatin1String("none") && !hysteria)
        parts.append(sec);
    return parts.join(QStringLiteral(" · "));
}

// --- RouteRule, RoutingProfile ---

Json RouteRule::toJson() const
{
    Json j = Json::object();
    j["id"] = id.toStdString();
    j["name"] = name.toStdString();
    j["outbound"] = outbound.toStdString();
    j["domains"] = listJson(domains);
    j["ips"] = listJson(ips);
    j["toggle"] = toggle;
    j["default"] = isDefault;
    return j;
}

RouteRule RouteRule::fromJson(const Json& json)
{
    RouteRule r;
    r.id = textOr(json, "id", {});
    r.name = textOr(json, "name", r.id);
    r.outbound = textOr(json, "outbound", QStringLiteral("direct"));
    r.domains = textList(json, "domains");
    r.ips = textList(json, "ips");
    r.toggle = boolOr(json, "toggle", false);
    r.isDefault = boolOr(json, "default", true);
    return r;
}

Json RoutingProfile::toJson() const
{
    Json j = Json::object();
    j["version"] = version;
    j["rules"] = Json::array();
    for (const auto& rule : rules)
        j["rules"].push_back(rule.toJson());
    return j;
}

RoutingProfile RoutingProfile::fromJson(const Json& json, QStringList* problems)
{
    RoutingProfile p;
    requireObject(json);
    readMember(problems, [&] { p.version = static_cast<int>(intOr(json, "version", 0)); });
    readMember(problems, [&] {
        if (const Json* list = arrayMember(json, "rules"))
            for (const auto& item : *list)
                readMember(problems, [&] { p.rules.push_back(RouteRule::fromJson(item)); });
    });
    return p;
}

// --- Stored records ---

Json parseStoredJson(const std::string& text)
{
    std::string cleaned;
    cleaned.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            cleaned.push_back(c);
            if (c == '\\' && i + 1 < text.size())
                cleaned.push_back(text[++i]);
            else if (c == '"')
                inString = false;
            ++i;
            continue;
        }
        if (c == '"')
            inString = true;
        if (c != '-' && !std::isdigit(static_cast<unsigned char>(c))) {
            cleaned.push_back(c);
            ++i;
            continue;
        }
        const std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
        const std::string number = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
        cleaned += std::isinf(std::strtod(number.c_str(), nullptr)) ? std::string("null") : number;
        i += number.size();
    }
    return Json::parse(cleaned, nullptr, false);
}

// --- Subscription ---

Json Subscription::toJson() const
{
    Json j = Json::object();
    j["url"] = optionalJson(url);
    j["name"] = name.toStdString();
    j["servers"] = Json::array();
    for (const auto& server : servers)
        j["servers"].push_back(server->link.toStdString());
    j["upload"] = upload;
    j["download"] = download;
    j["total"] = total;
    j["expire"] = expire;
    j["updatedAt"] = updatedAt ? Json(isoLocal(*updatedAt).toStdString()) : Json(nullptr);
    j["updateHours"] = updateHours;
    j["routing"] = routing ? routing->toJson() : Json(nullptr);
    return j;
}

Subscription Subscription::fromJson(const Json& json, QStringList* problems)
{
    Subscription s;
    requireObject(json);
    readMember(problems, [&] { s.url = optionalText(json, "url"); });
    readMember(problems, [&] { s.name = textOr(json, "name", QStringLiteral("Подписка")); });
    readMember(problems, [&] {
        if (const Json* list = arrayMember(json, "servers")) {
            for (const auto& item : *list) {
                readMember(problems, [&] {
                    if (!item.is_string())
                        wrongType("servers", "list of texts");
                    if (auto server = Server::parse(qstr(item)))
                        s.servers.push_back(std::move(server));
                });
            }
        }
    });
    readMember(problems, [&] { s.upload = intOr(json, "upload", 0); });
    readMember(problems, [&] { s.download = intOr(json, "download", 0); });
    readMember(problems, [&] { s.total = intOr(json, "total", 0); });
    readMember(problems, [&] { s.expire = intOr(json, "expire", 0); });
    readMember(problems, [&] {
        if (const auto text = optionalText(json, "updatedAt"))
            s.updatedAt = parseIso(*text);
    });
    readMember(problems, [&] { s.updateHours = static_cast<int>(intOr(json, "updateHours", 1)); });
    readMember(problems, [&] {
        if (const Json* routing = objectMember(json, "routing"))
            s.routing = RoutingProfile::fromJson(*routing, problems);
    });
    return s;
}

bool Subscription::isStale(const QDateTime& now) const
{
    if (!url)
        return false;
    if (!updatedAt)
        return true;
    return updatedAt->msecsTo(now) > static_cast<qint64>(updateHours) * 3'600'000;
}

// --- OrderedSet, SplitSettings, AdvancedSettings ---

OrderedSet::OrderedSet(std::initializer_list<QString> items)
{
    for (const auto& item : items)
        insert(item);
}

bool OrderedSet::insert(const QString& item)
{
    if (_items.contains(item))
        return false;
    _items.append(item);
    return true;
}

bool OrderedSet::erase(const QString& item)
{
    return _items.removeOne(item);
}

bool OrderedSet::contains(const QString& item) const
{
    return _items.contains(item);
}

Json SplitSettings::toJson() const
{
    Json j = Json::object();
    j["appsMode"] = splitModeName(appsMode).toStdString();
    j["apps"] = listJson(apps.items());
    j["netMode"] = splitModeName(netMode).toStdString();
    j["rules"] = listJson(rules);
    j["proxyRules"] = listJson(proxyRules);
    j["bypassLan"] = bypassLan;
    j["builtin"] = builtin;
    j["toggles"] = Json::object();
    for (const auto& [id, on] : toggles)
        j["toggles"][id.toStdString()] = on;
    return j;
}

SplitSettings SplitSettings::fromJson(const Json& json, QStringList* problems)
{
    SplitSettings s;
    requireObject(json);
    readMember(problems,
               [&] { s.appsMode = splitModeFromName(textOr(json, "appsMode", QStringLiteral("off"))); });
    readMember(problems, [&] {
        for (const auto& app : textList(json, "apps"))
            s.apps.insert(app);
    });
    readMember(problems,
               [&] { s.netMode = splitModeFromName(textOr(json, "netMode", QStringLiteral("off"))); });
    readMember(problems, [&] { s.rules = textList(json, "rules"); });
    readMember(problems, [&] { s.proxyRules = textList(json, "proxyRules"); });
    readMember(problems, [&] { s.bypassLan = boolOr(json, "bypassLan", true); });
    readMember(problems, [&] { s.builtin = boolOr(json, "builtin", true); });
    readMember(problems, [&] {
        if (const Json* toggles = objectMember(json, "toggles")) {
            for (const auto& toggle : toggles->items()) {
                readMember(problems, [&] {
                    if (!toggle.value().is_boolean())
                        wrongType("toggles", "map of booleans");
                    s.toggles[QString::fromStdString(toggle.key())] = toggle.value().get<bool>();
                });
            }
        }
    });
    return s;
}

bool SplitSettings::isOn(const RouteRule& rule) const
{
    if (!rule.toggle)
        return true;
    const auto it = toggles.find(rule.id);
    return it != toggles.end() ? it->second : rule.isDefault;
}

Json AdvancedSettings::toJson() const
{
    Json j = Json::object();
    j["autoBest"] = autoBest;
    j["dns"] = listJson(dns);
    j["domainStrategy"] = domainStrategy.toStdString();
    j["fragment"] = fragment;
    j["fragmentLength"] = fragmentLength.toStdString();
    j["mux"] = mux;
    return j;
}

AdvancedSettings AdvancedSettings::fromJson(const Json& json, QStringList* problems)
{
    AdvancedSettings a;
    requireObject(json);
    readMember(problems, [&] { a.autoBest = boolOr(json, "autoBest", false); });
    readMember(problems, [&] { a.dns = textList(json, "dns"); });
    readMember(problems, [&] { a.domainStrategy = textOr(json, "domainStrategy", QStringLiteral("AsIs")); });
    readMember(problems, [&] { a.fragment = boolOr(json, "fragment", true); });
    readMember(problems, [&] { a.fragmentLength = textOr(json, "fragmentLength", QStringLiteral("10-20")); });
    readMember(problems, [&] { a.mux = boolOr(json, "mux", false); });
    return a;
}

// --- DeviceLimit ---

QString DeviceLimit::text()
{
    return QStringLiteral("Достигнут лимит устройств подписки. Удалите старое устройство в боте "
                          "(Профиль → Мои устройства) или добавьте устройств при продлении.");
}

const char* DeviceLimit::what() const noexcept
{
    static const std::string utf8 = text().toStdString();
    return utf8.c_str();
}

// --- Display helpers ---

QString leftText(std::chrono::milliseconds remaining)
{
    using namespace std::chrono;
    const auto hours = duration_cast<std::chrono::hours>(remaining).count();
    if (hours > 23)
        return QStringLiteral("%1 дн.").arg(hours / 24);
    const auto minutes = duration_cast<std::chrono::minutes>(remaining).count() % 60;
    if (hours == 0)
        return QStringLiteral("%1 мин").arg(std::max<qint64>(minutes, 1));
    if (minutes == 0)
        return QStringLiteral("%1 ч").arg(hours);
    return QStringLiteral("%1 ч %2 мин").arg(hours).arg(minutes);
}

QString gbText(std::int64_t bytes)
{
    // Russian text writes a decimal comma.
    return QString::number(static_cast<double>(bytes) / 1073741824.0, 'f', 1).replace(u'.', u',') +
           QStringLiteral(" ГБ");
}

QString subDate(std::int64_t unixSeconds)
{
    static const char* const months[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                         "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
    const QDate date = QDateTime::fromSecsSinceEpoch(unixSeconds).toLocalTime().date();
    return QStringLiteral("%1 %2 %3")
        .arg(date.day())
        .arg(QString::fromUtf8(months[date.month() - 1]))
        .arg(date.year());
}

QString flagLetters(const QString& name)
{
    QString out;
    const auto codePoints = name.toUcs4();
    for (std::size_t i = 0; i < codePoints.size(); ++i) {
        const char32_t c = codePoints[i];
        if (isRegionalIndicator(c) && i + 1 < codePoints.size() && isRegionalIndicator(codePoints[i + 1])) {
            out += QChar(char16_t(u'A' + (c - 0x1F1E6)));
            out += QChar(char16_t(u'A' + (codePoints[++i] - 0x1F1E6)));
        } else {
            out += QString::fromUcs4(&c, 1);
        }
    }
    return out;
}

QString stripFlags(const QString& name)
{
    static const QRegularExpression flags(QStringLiteral("[\\x{1F1E6}-\\x{1F1FF}]{2}\\s*"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    return QString(name).remove(flags).trimmed();
}

}  // namespace tovra
