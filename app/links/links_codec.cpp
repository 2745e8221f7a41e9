// Text codecs for links: form-decoded queries, percent escapes, lenient base64, outside JSON.
#include "app/links/links_internal.h"

#include <algorithm>
#include <array>

#include <QStringDecoder>

#include "app/links/links.h"
#include "engine/common/outside_json.h"

namespace tovra {

namespace {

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

bool needsDecoding(QStringView text, bool plusIsSpace)
{
    for (QChar c : text) {
        if (c == QLatin1Char('%') || (plusIsSpace && c == QLatin1Char('+')))
            return true;
    }
    return false;
}

// The UTF-8 bytes of a component with its escapes decoded, not yet checked as UTF-8.
std::optional<QByteArray> unescapedBytes(QStringView text, bool plusIsSpace)
{
    QByteArray bytes = text.toUtf8();
    if (plusIsSpace)
        bytes.replace('+', ' ');
    if (!unescapeBytes(bytes))
        return std::nullopt;
    return bytes;
}

bool isAscii(QByteArrayView bytes)
{
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<QString> decodeComponent(QStringView text, bool plusIsSpace)
{
    if (!needsDecoding(text, plusIsSpace))
        return text.toString();
    auto bytes = unescapedBytes(text, plusIsSpace);
    if (!bytes)
        return std::nullopt;
    return strictUtf8(*bytes);
}

// General UTF-8 encoding, for text that is not all ASCII.
std::string encodedUtf8(QStringView text)
{
    std::string out(static_cast<std::size_t>(text.size()) * 3, '\0');
    QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    char* end = encoder.appendToBuffer(out.data(), text);
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

// What an ASCII character is to lenient base64: a digit's value (both alphabets), padding, white space
// (as QChar::isSpace has it), or a character that is never base64.
enum : signed char { kBadBase64 = -1, kPadding = -2, kSpace = -3 };

constexpr std::array<signed char, 128> base64Table()
{
    std::array<signed char, 128> table{};
    for (auto& entry : table)
        entry = kBadBase64;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    table['-'] = 62;
    table['_'] = 63;
    table['='] = kPadding;
    for (char space : {' ', '\t', '\n', '\v', '\f', '\r'})
        table[static_cast<unsigned char>(space)] = kSpace;
    return table;
}

}  // namespace

Query::Query(QStringView raw)
{
    auto decode = [this](QStringView& text) {
        if (!needsDecoding(text, true))
            return;
        auto decoded = decodeComponent(text, true);
        if (!decoded)
            throw LinkError("query: bad escape");
        text = keep(std::move(*decoded));
    };
    qsizetype start = 0;
    while (start <= raw.size()) {
        qsizetype end = raw.indexOf(QLatin1Char('&'), start);
        if (end < 0)
            end = raw.size();
        const QStringView piece = raw.sliced(start, end - start);
        start = end + 1;
        if (piece.isEmpty())
            continue;
        const qsizetype equals = piece.indexOf(QLatin1Char('='));
        QStringView key = equals < 0 ? piece : piece.left(equals);
        QStringView value = equals < 0 ? QStringView() : piece.sliced(equals + 1);
        decode(key);
        decode(value);
        if (!key.isEmpty())
            _items.emplace_back(key, value);
    }
}

QStringView Query::keep(QString text)
{
    _decoded.push_back(std::move(text));
    return _decoded.back();
}

void Query::add(QStringView name, QString value)
{
    _items.emplace_back(name, keep(std::move(value)));
}

std::optional<QStringView> Query::get(QStringView name) const
{
    for (auto it = _items.rbegin(); it != _items.rend(); ++it) {
        if (it->first == name)
            return it->second;
    }
    return std::nullopt;
}

QStringView Query::value(QStringView name, QStringView fallback) const
{
    return get(name).value_or(fallback);
}

bool Query::nonEmpty(QStringView name) const
{
    auto found = get(name);
    return found && !found->isEmpty();
}

std::string utf8(QStringView text)
{
    std::string out(static_cast<std::size_t>(text.size()), '\0');
    char* write = out.data();
    for (QChar c : text) {
        if (c.unicode() >= 0x80)
            return encodedUtf8(text);
        *write++ = static_cast<char>(c.unicode());
    }
    return out;
}

Json textList(QStringView text)
{
    Json list = Json::array();
    qsizetype start = 0;
    while (true) {
        const qsizetype comma = text.indexOf(QLatin1Char(','), start);
        list.push_back(utf8(text.sliced(start, (comma < 0 ? text.size() : comma) - start)));
        if (comma < 0)
            return list;
        start = comma + 1;
    }
}

std::optional<QString> percentDecoded(QStringView text)
{
    return decodeComponent(text, false);
}

std::optional<std::string> percentDecodedUtf8(QStringView text)
{
    if (!needsDecoding(text, false))
        return utf8(text);
    auto bytes = unescapedBytes(text, false);
    if (!bytes)
        return std::nullopt;
    // ASCII is its own UTF-8; anything else goes through the strict decoder, which also drops a BOM.
    if (isAscii(*bytes))
        return bytes->toStdString();
    auto decoded = strictUtf8(*bytes);
    if (!decoded)
        return std::nullopt;
    return utf8(*decoded);
}

std::optional<QString> strictUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// White space anywhere is left out; the digits then read as standard base64 padded to a multiple of
// four with at most two "=", the padding written or not.
std::optional<QByteArray> base64Bytes(QStringView text)
{
    static constexpr auto table = base64Table();
    QByteArray out((text.size() + 3) / 4 * 3, Qt::Uninitialized);
    char* write = out.data();
    std::uint32_t bits = 0;
    int count = 0;
    qsizetype significant = 0;
    qsizetype padding = 0;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const int value = u < 0x80 ? table[u] : c.isSpace() ? int(kSpace) : int(kBadBase64);
        if (value == kSpace)
            continue;
        if (value == kBadBase64)
            return std::nullopt;
        ++significant;
        if (value == kPadding) {
            ++padding;
            continue;
        }
        if (padding > 0)  // padding only at the end
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            *write++ = static_cast<char>(bits >> 16);
            *write++ = static_cast<char>(bits >> 8);
            *write++ = static_cast<char>(bits);
            bits = 0;
            count = 0;
        }
    }
    if (padding + (4 - significant % 4) % 4 > 2)
        return std::nullopt;
    if (count == 3) {
        *write++ = static_cast<char>(bits >> 10);
        *write++ = static_cast<char>(bits >> 2);
    } else if (count == 2) {
        *write++ = static_cast<char>(bits >> 4);
    } else if (count != 0) {
        return std::nullopt;
    }
    out.truncate(write - out.constData());
    return out;
}

QString base64Text(QStringView text)
{
    auto bytes = base64Bytes(text);
    if (!bytes)
        throw std::invalid_argument("not base64");
    return QString::fromUtf8(*bytes);
}

std::string base64Utf8(QStringView text)
{
    auto bytes = base64Bytes(text);
    if (!bytes)
        throw std::invalid_argument("not base64");
    // ASCII needs no round through UTF-16; other bytes take it, so malformed ones become U+FFFD.
    if (isAscii(*bytes))
        return bytes->toStdString();
    return QString::fromUtf8(*bytes).toStdString();
}

QString _b64(const QString& text)
{
    return base64Text(text);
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

Json parseOutsideJson(QStringView text)
{
    return parseOutsideJson(text.toUtf8().toStdString());
}

Json parseOutsideJson(const std::string& utf8)
{
    if (const auto problem = outsideJsonProblem(utf8); !problem.empty())
        throw LinkError(problem);
    return Json::parse(utf8);
}

}  // namespace tovra
