// A small RFC 3986 parser with the few normalisations the link builders rely on.
#include "app/links/links_internal.h"

#include <array>
#include <string_view>

namespace tovra {

namespace {

bool isSchemeChar(QChar c, bool first)
{
    const char16_t u = c.unicode();
    const bool letter = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (first)
        return letter;
    return letter || (u >= '0' && u <= '9') || u == '+' || u == '-' || u == '.';
}

// Characters that can never stand in a host, even leniently read.
bool isBadHostChar(QChar c)
{
    static constexpr auto kBad = [] {
        std::array<bool, 0x80> bad{};
        for (char u : std::string_view("[]<>\"{}|\\^`"))
            bad[static_cast<unsigned char>(u)] = true;
        return bad;
    }();
    const char16_t u = c.unicode();
    return u <= 0x20 || u == 0x7f || (u < 0x80 && kBad[u]);
}

bool isIpv6Literal(QStringView text)
{
    if (!text.contains(QLatin1Char(':')))
        return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (!hex && u != ':' && u != '.')
            return false;
    }
    return true;
}

// The text after a host: empty, or ":" and an optional decimal port.
bool readPort(QStringView text, ParsedUrl& url)
{
    if (text.isEmpty())
        return true;
    if (text.front() != QLatin1Char(':'))
        return false;
    text = text.mid(1);
    if (text.isEmpty())
        return true;
    const auto port = decimalPort(text);
    if (!port)
        return false;
    url.port = *port;
    return true;
}

bool readAuthority(QStringView authority, ParsedUrl& url)
{
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        url.userInfo = authority.left(at);
        authority = authority.mid(at + 1);
    }
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        const QStringView literal = authority.mid(1, close - 1);
        if (!isIpv6Literal(literal))
            return false;
        url.host = literal.toString().toLower();
        return readPort(authority.mid(close + 1), url);
    }
    const qsizetype colon = authority.indexOf(QLatin1Char(':'));
    const QStringView host = colon < 0 ? authority : authority.left(colon);
    for (QChar c : host) {
        if (isBadHostChar(c))
            return false;
    }
    url.host = host.toString().toLower();
    return readPort(colon < 0 ? QStringView() : authority.mid(colon), url);
}

}  // namespace

std::optional<ParsedUrl> parseUrl(QStringView text)
{
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return std::nullopt;
    for (qsizetype i = 0; i < colon; ++i) {
        if (!isSchemeChar(text[i], i == 0))
            return std::nullopt;
    }
    ParsedUrl url;
    QStringView rest = text.sliced(colon + 1);

    const qsizetype hash = rest.indexOf(QLatin1Char('#'));
    if (hash >= 0) {
        url.fragment = rest.sliced(hash + 1);
        rest = rest.left(hash);
    }
    const qsizetype question = rest.indexOf(QLatin1Char('?'));
    if (question >= 0) {
        url.query = rest.sliced(question + 1);
        rest = rest.left(question);
    }
    if (rest.startsWith(QLatin1String("//"))) {
        rest = rest.sliced(2);
        const qsizetype slash = rest.indexOf(QLatin1Char('/'));
        if (!readAuthority(slash < 0 ? rest : rest.left(slash), url))
            return std::nullopt;
    }
    return url;
}

}  // namespace tovra
