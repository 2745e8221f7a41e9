// Text codecs for links: form-decoded queries, percent escapes, lenient base64, outside JSON.
#include "app/links_internal.h"

#include <array>

#include <QStringDecoder>

#include "app/links.h"

namespace tovra {

namespace {

// Deeper than any configuration we import; bounds the recursion of copying and writing JSON.
constexpr int kMaxJsonDepth = 100;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent escapes of UTF-8 bytes decoded in place; false on a bad escape.
bool unescapeBytes(QByteArray& bytes)
{
    const qsizetype size = bytes.size();
    qsizetype out = 0;
    for (qsizetype i = 0; i < size; ++i) {
        char c = bytes[i];
        if (c == '%') {
            const int high = i + 1 < size ? hexValue(bytes[i + 1]) : -1;
            const int low = i + 2 < size ? hexValue(bytes[i + 2]) : -1;
            if (high < 0 || low < 0)
                return false;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        bytes[out++] = c;
    }
    bytes.truncate(out);
    return true;
}

std::optional<QString> decodeComponent(QStringView text, bool plusIsSpace)
{
    if (!text.contains(QLatin1Char('%')) && !(plusIsSpace && text.contains(QLatin1Char('+'))))
        return text.toString();
    QByteArray bytes = text.toUtf8();
    if (plusIsSpace)
        bytes.replace('+', ' ');
    if (!unescapeBytes(bytes))
        return std::nullopt;
    return strictUtf8(bytes);
}

constexpr std::array<signed char, 256> base64Table()
{
    std::array<signed char, 256> table{};
    for (auto& entry : table)
        entry = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return table;
}

// Standard base64 whose length is a multiple of 4, with at most two "=" at the end.
std::optional<QByteArray> decodeStrictBase64(const QByteArray& text)
{
    static constexpr auto table = base64Table();
    const qsizetype size = text.size();
    if (size % 4 != 0)
        return std::nullopt;
    qsizetype padding = 0;
    while (padding < 2 && padding < size && text[size - 1 - padding] == '=')
        ++padding;
    QByteArray out;
    out.reserve(size / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (qsizetype i = 0; i < size - padding; ++i) {
        const int value = table[static_cast<unsigned char>(text[i])];
        if (value < 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out.append(static_cast<char>(bits >> 16));
            out.append(static_cast<char>(bits >> 8));
            out.append(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count == 3) {
        out.append(static_cast<char>(bits >> 10));
        out.append(static_cast<char>(bits >> 2));
    } else if (count == 2) {
        out.append(static_cast<char>(bits >> 4));
    } else if (count != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

Query::Query(QStringView raw)
{
    for (QStringView piece : raw.split(QLatin1Char('&'))) {
        if (piece.isEmpty())
            continue;
        const qsizetype equals = piece.indexOf(QLatin1Char('='));
        const QStringView key = equals < 0 ? piece : piece.left(equals);
        const QStringView value = equals < 0 ? QStringView() : piece.mid(equals + 1);
        auto name = decodeComponent(key, true);
        auto text = decodeComponent(value, true);
        if (!name || !text)
            throw LinkError("query: bad escape");
        if (!name->isEmpty())
            _items.emplace_back(std::move(*name), std::move(*text));
    }
}

std::optional<QString> Query::get(QStringView name) const
{
    for (auto it = _items.rbegin(); it != _items.rend(); ++it) {
        if (it->first == name)
            return it->second;
    }
    return std::nullopt;
}

QString Query::value(QStringView name, const QString& fallback) const
{
    auto found = get(name);
    return found ? *found : fallback;
}

bool Query::nonEmpty(QStringView name) const
{
    auto found = get(name);
    return found && !found->isEmpty();
}

std::optional<QString> percentDecoded(QStringView text)
{
    return decodeComponent(text, false);
}

std::optional<QString> strictUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QByteArray> base64Bytes(QStringView text)
{
    QByteArray bytes;
    bytes.reserve(text.size() + 3);
    for (QChar c : text.trimmed()) {
        if (c.isSpace())
            continue;
        if (c.unicode() > 0x7f)
            return std::nullopt;
        char ascii = static_cast<char>(c.unicode());
        if (ascii == '-')
            ascii = '+';
        else if (ascii == '_')
            ascii = '/';
        bytes.append(ascii);
    }
    while (bytes.size() % 4 != 0)
        bytes.append('=');
    return decodeStrictBase64(bytes);
}

QString _b64(const QString& text)
{
    auto bytes = base64Bytes(text);
    if (!bytes)
        throw std::invalid_argument("not base64");
    return QString::fromUtf8(*bytes);
}

QString jsonText(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string&>());
    return QString::fromStdString(value.dump());
}

std::optional<int> decimalPort(QStringView text)
{
    if (text.isEmpty())
        return std::nullopt;
    int port = 0;
    for (QChar c : text) {
        if (!isAsciiDigit(c))
            return std::nullopt;
        port = port * 10 + (c.unicode() - '0');
        if (port > 65535)
            return std::nullopt;
    }
    return port;
}

int portNumber(QStringView text)
{
    if (text.startsWith(QLatin1Char('+')))
        text = text.mid(1);
    return decimalPort(text).value_or(0);
}

Json parseOutsideJson(const QString& text)
{
    return Json::parse(text.toStdString(), [](int depth, Json::parse_event_t, Json&) {
        if (depth > kMaxJsonDepth)
            throw LinkError("JSON nested too deeply");
        return true;
    });
}

}  // namespace tovra
