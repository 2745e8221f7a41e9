#pragma once

// The app's records: what every other module passes around, with their JSON forms.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace tovra {

using Json = nlohmann::ordered_json;  // keeps member order as written

// A persisted record held a value of the wrong JSON type, or an unknown mode name.
class JsonFormatError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum class VpnState { disconnected, connecting, connected, error };
QString vpnStateName(VpnState state);

enum class SplitMode { off, bypass, only };
QString splitModeName(SplitMode mode);
SplitMode splitModeFromName(const QString& name);  // throws JsonFormatError

// A stored record's text; a number too large for any JSON reader reads as null (missing) instead of
// failing the whole text. Discarded when the text is no JSON at all.
Json parseStoredJson(const std::string& text);

// One proxy endpoint. Built only by Server::parse / Server::fromOutbounds, never changed afterwards,
// and shared by pointer: the chosen server is always one of the objects inside a subscription.
class Server
{
public:
    QString link;
    QString name;
    QString protocol;
    QString address;
    int port = 0;
    Json outbound = Json::object();  // the engine outbound, tag "proxy"
    std::vector<Json> deps;          // further outbounds the proxy outbound's chain needs

    // Parsers (links module): a share link or "xray-json:" text; null when the text gives no server.
    static std::shared_ptr<const Server> parse(const QString& text);
    static std::shared_ptr<const Server> fromOutbounds(const QString& name,
                                                       const std::vector<Json>& outbounds,
                                                       const std::optional<QString>& link = std::nullopt);

    // Derived values, computed on each use.
    QString security() const;  // "none" when absent
    QString network() const;   // "tcp" when absent
    bool isUdp() const;
    std::optional<QString> salamander() const;
    QString id() const;  // FNV-1a 32 of the link's UTF-8, lower-case hex
    QString flag() const;
    QString description() const;
};

using ServerPtr = std::shared_ptr<const Server>;

class RouteRule
{
public:
    QString id;
    QString name;
    QString outbound = QStringLiteral("direct");
    QStringList domains;
    QStringList ips;
    bool toggle = false;
    bool isDefault = true;  // JSON "default"

    Json toJson() const;
    static RouteRule fromJson(const Json& json);
    bool operator==(const RouteRule&) const = default;
};

class RoutingProfile
{
public:
    int version = 0;
    std::vector<RouteRule> rules;

    Json toJson() const;
    // `problems`: see Subscription::fromJson.
    static RoutingProfile fromJson(const Json& json, QStringList* problems = nullptr);
    bool operator==(const RoutingProfile&) const = default;
};

class Subscription
{
public:
    std::optional<QString> url;
    QString name = QStringLiteral("Подписка");
    std::vector<ServerPtr> servers;
    std::int64_t upload = 0;
    std::int64_t download = 0;
    std::int64_t total = 0;
    std::int64_t expire = 0;
    std::optional<QDateTime> updatedAt;
    int updateHours = 1;
    std::optional<RoutingProfile> routing;

    Json toJson() const;
    // Throws JsonFormatError on a member of the wrong type; with `problems`, only when `json` is no
    // object: a member that cannot be read then keeps its default and is noted there.
    static Subscription fromJson(const Json& json, QStringList* problems = nullptr);
    // Stale relative to `now` (the Clock's local time).
    bool isStale(const QDateTime& now) const;
};

// An insertion-ordered set of texts (program image names keep the order the user added them in).
class OrderedSet
{
public:
    OrderedSet() = default;
    OrderedSet(std::initializer_list<QString> items);
    bool insert(const QString& item);  // false when already present
    bool erase(const QString& item);
    bool contains(const QString& item) const;
    const QStringList& items() const { return _items; }
    std::size_t size() const { return _items.size(); }
    bool empty() const { return _items.isEmpty(); }
    bool operator==(const OrderedSet&) const = default;

private:
    QStringList _items;
};

class SplitSettings
{
public:
    SplitMode appsMode = SplitMode::off;
    OrderedSet apps;
    SplitMode netMode = SplitMode::off;
    QStringList rules;
    QStringList proxyRules;
    bool bypassLan = true;
    bool builtin = true;
    std::map<QString, bool> toggles;

    Json toJson() const;
    static SplitSettings fromJson(const Json& json, QStringList* problems = nullptr);  // as Subscription's
    bool isOn(const RouteRule& rule) const;
    bool operator==(const SplitSettings&) const = default;
};

class AdvancedSettings
{
public:
    bool autoBest = false;
    QStringList dns;
    QString domainStrategy = QStringLiteral("AsIs");
    bool fragment = true;
    QString fragmentLength = QStringLiteral("10-20");
    bool mux = false;

    Json toJson() const;
    static AdvancedSettings fromJson(const Json& json, QStringList* problems = nullptr);  // as Subscription's
    bool operator==(const AdvancedSettings&) const = default;
};

struct UpdateInfo
{
    QString version;
    int build = 0;
    QString url;
    QString notes;
    bool operator==(const UpdateInfo&) const = default;
};

// The service refused this device: too many devices on the subscription.
class DeviceLimit : public std::exception
{
public:
    static QString text();
    const char* what() const noexcept override;
};

// A failure whose Russian text is shown to the user as is.
class UserError : public std::runtime_error
{
public:
    explicit UserError(const QString& text) : std::runtime_error(text.toStdString()), _text(text) {}
    const QString& text() const { return _text; }

private:
    QString _text;
};

struct AppInfo
{
    QString exe;
    QString title;
    bool system = false;
    bool operator==(const AppInfo&) const = default;
};

// Display helpers.
QString leftText(std::chrono::milliseconds remaining);
QString gbText(std::int64_t bytes);
QString subDate(std::int64_t unixSeconds);
QString stripFlags(const QString& name);
// The name with each flag written as its two Latin letters (🇳🇱 → NL): no font draws the flag symbols.
QString flagLetters(const QString& name);

// JSON text conversion for QString-holding records.
inline Json toJson(const QString& s)
{
    return s.toStdString();
}
inline QString qstr(const Json& j)
{
    return QString::fromStdString(j.get<std::string>());
}

}  // namespace tovra
