#pragma once

// Pieces shared by the links module's files; not for use elsewhere.

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <QVarLengthArray>

#include "app/model/models.h"

namespace tovra {

// A link that cannot give a server. Server::parse turns it (and every other failure) into null.
class LinkError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Query parameters decoded as form data. A repeated name reads as its last value. Items are views
// into the raw text, which must outlive the query; only those with escapes are decoded into storage
// of their own.
class Query
{
public:
    Query() = default;
    // Throws LinkError on a bad percent escape or malformed UTF-8.
    explicit Query(QStringView raw);

    // The name must outlive the query (a literal).
    void add(QStringView name, QString value);

    std::optional<QStringView> get(QStringView name) const;
    QStringView value(QStringView name, QStringView fallback = {}) const;
    bool nonEmpty(QStringView name) const;  // present and not the empty text

private:
    QStringView keep(QString text);

    // QString data stays where it is when the array grows or the query moves.
    QVarLengthArray<QString, 4> _decoded;
    QVarLengthArray<std::pair<QStringView, QStringView>, 16> _items;
};

// An RFC 3986 parse: lower-case registered host, IPv6 host without brackets. Userinfo, query and
// fragment are views into the parsed text, still percent-encoded.
struct ParsedUrl
{
    QStringView userInfo;
    QString host;
    std::optional<int> port;  // explicit port only
    std::optional<QStringView> query;
    std::optional<QStringView> fragment;
};

// None when the text is no URL or its port is not a number from 0 to 65535.
std::optional<ParsedUrl> parseUrl(QStringView text);

// Percent escapes decoded to UTF-8 text; none on a bad escape or malformed UTF-8.
std::optional<QString> percentDecoded(QStringView text);
// The same as UTF-8 for JSON: utf8(*percentDecoded(text)) without the text in between.
std::optional<std::string> percentDecodedUtf8(QStringView text);

// Lenient base64 to bytes (see _b64); none when the text is not base64.
std::optional<QByteArray> base64Bytes(QStringView text);
// _b64 of a view, and the same as UTF-8.
QString base64Text(QStringView text);
std::string base64Utf8(QStringView text);

// Strict UTF-8 to text; none on a malformed sequence.
std::optional<QString> strictUtf8(const QByteArray& bytes);

// UTF-8 for JSON, converted in one step.
std::string utf8(QStringView text);

// A JSON list of the comma-separated pieces of a text, empty pieces kept.
Json textList(QStringView text);

// A JSON value as text: strings as they are, other values as their JSON text.
QString jsonText(const Json& value);

// A port number from 1 to 65535 written in decimal, else 0.
int portNumber(QStringView text);
// Decimal digits only, 0 to 65535; none otherwise.
std::optional<int> decimalPort(QStringView text);
inline bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// JSON decoded from outside text. Throws on a syntax error, on nesting deeper than we ever produce
// (copying or writing the value would exhaust the stack) and on objects with more members than any
// configuration has (reading them takes quadratic time).
Json parseOutsideJson(QStringView text);
Json parseOutsideJson(const std::string& utf8);

// Ordered JSON objects copy (they cannot move) their members whenever they grow, so objects are built
// with their room reserved: jsonObject("a", x, "b", y) in place, or objectWithRoom(n) to fill.
inline Json objectWithRoom(std::size_t members)
{
    Json json = Json::object();
    json.get_ref<Json::object_t&>().reserve(members);
    return json;
}

inline void addMembers(Json::object_t&) {}

template <typename Value, typename... Rest>
void addMembers(Json::object_t& members, const char* key, Value&& value, Rest&&... rest)
{
    members.emplace_back(key, Json(std::forward<Value>(value)));
    addMembers(members, std::forward<Rest>(rest)...);
}

// A member known to be new, appended without looking for an existing one.
inline void put(Json& object, const char* key, Json value)
{
    object.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

template <typename... Members>
Json jsonObject(Members&&... members)
{
    static_assert(sizeof...(members) % 2 == 0, "keys and values in pairs");
    Json json = objectWithRoom(sizeof...(members) / 2);
    addMembers(json.get_ref<Json::object_t&>(), std::forward<Members>(members)...);
    return json;
}

// A list of one value, moved in.
inline Json listOf(Json value)
{
    Json list = Json::array();
    list.push_back(std::move(value));
    return list;
}

// The builders, each given the trimmed link.
std::shared_ptr<const Server> _vless(const QString& link);
std::shared_ptr<const Server> _vmess(const QString& link);
std::shared_ptr<const Server> _trojan(const QString& link);
std::shared_ptr<const Server> _shadowsocks(const QString& link);
std::shared_ptr<const Server> _socks(const QString& link);
std::shared_ptr<const Server> _hysteria2(const QString& link);

// Stream settings of VLESS, VMess and Trojan from the link's query.
Json _stream(const Query& query, QStringView host, QStringView defaultSecurity = u"none");
// Certificate pinning members for "tlsSettings", appended.
void addPins(Json& tlsSettings, const Query& query);
// The fragment's decoded text, else the fallback.
QString _name(const ParsedUrl& url, const QString& fallback);

// A server of a share link; deps stay empty.
std::shared_ptr<const Server> makeServer(const QString& link, QString name, QString protocol,
                                         const QString& address, int port, Json outbound);

}  // namespace tovra
