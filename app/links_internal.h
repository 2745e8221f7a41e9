#pragma once

// Pieces shared by the links module's files; not for use elsewhere.

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringView>

#include "app/models.h"

namespace tovra {

// A link that cannot give a server. Server::parse turns it (and every other failure) into null.
class LinkError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Query parameters decoded as form data. A repeated name reads as its last value.
class Query
{
public:
    Query() = default;
    // Throws LinkError on a bad percent escape or malformed UTF-8.
    explicit Query(QStringView raw);

    void add(QString name, QString value) { _items.emplace_back(std::move(name), std::move(value)); }

    std::optional<QString> get(QStringView name) const;
    QString value(QStringView name, const QString& fallback = QString()) const;
    bool nonEmpty(QStringView name) const;  // present and not the empty text

private:
    std::vector<std::pair<QString, QString>> _items;
};

// An RFC 3986 parse: lower-case scheme and registered host, IPv6 host without brackets,
// userinfo and fragment kept percent-encoded.
struct ParsedUrl
{
    QString scheme;
    QString userInfo;
    QString host;
    std::optional<int> port;  // explicit port only
    QString path;
    std::optional<QString> query;
    std::optional<QString> fragment;
};

// None when the text is no URL or its port is not a number from 0 to 65535.
std::optional<ParsedUrl> parseUrl(QStringView text);

// Percent escapes decoded to UTF-8 text; none on a bad escape or malformed UTF-8.
std::optional<QString> percentDecoded(QStringView text);

// Lenient base64 to bytes (see _b64); none when the text is not base64.
std::optional<QByteArray> base64Bytes(QStringView text);

// Strict UTF-8 to text; none on a malformed sequence.
std::optional<QString> strictUtf8(const QByteArray& bytes);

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

// JSON decoded from outside text. Throws on a syntax error and on nesting deeper than we ever
// produce, so that copying or writing the value cannot exhaust the stack.
Json parseOutsideJson(const QString& text);

// The builders, each given the trimmed link.
std::shared_ptr<const Server> _vless(const QString& link);
std::shared_ptr<const Server> _vmess(const QString& link);
std::shared_ptr<const Server> _trojan(const QString& link);
std::shared_ptr<const Server> _shadowsocks(const QString& link);
std::shared_ptr<const Server> _socks(const QString& link);
std::shared_ptr<const Server> _hysteria2(const QString& link);

// Stream settings of VLESS, VMess and Trojan from the link's query.
Json _stream(const Query& query, const QString& host, const QString& defaultSecurity = QStringLiteral("none"));
// Certificate pinning members for "tlsSettings"; may be empty.
Json _pin(const Query& query);
// The fragment's decoded text, else the fallback.
QString _name(const ParsedUrl& url, const QString& fallback);
// The decoded userinfo, else the raw one.
QString _user(const ParsedUrl& url);

// A server of a share link; deps stay empty.
std::shared_ptr<const Server> makeServer(const QString& link, QString name, const char* protocol,
                                         const QString& address, int port, Json outbound);

}  // namespace tovra
