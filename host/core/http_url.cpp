#include "host/core/http_url.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tovra::host {

namespace {

bool isSchemeChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Percent-encodes what may not go raw into a request line; control bytes make the URL invalid.
std::optional<std::string> wireForm(std::string_view part)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : part) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f)
            return std::nullopt;
        if (c > 0x7e || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

bool validHost(std::string_view host)
{
    return std::all_of(host.begin(), host.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || std::string_view("-._~%!$&'()*+,;=").find(ch) != std::string_view::npos;
    });
}

UrlParse failure(std::string_view text, const std::string& why)
{
    return {std::nullopt, "parse \"" + std::string(text) + "\": " + why};
}

// Removes "." and ".." segments of an absolute path.
std::string removeDotSegments(std::string_view path)
{
    std::vector<std::string_view> segments;
    std::size_t pos = 1;
    bool trailingSlash = false;
    while (pos <= path.size()) {
        auto slash = path.find('/', pos);
        if (slash == std::string_view::npos)
            slash = path.size();
        const auto segment = path.substr(pos, slash - pos);
        trailingSlash = segment == "." || segment == "..";
        if (segment == "..") {
            if (!segments.empty())
                segments.pop_back();
        } else if (segment != ".") {
            segments.push_back(segment);
        }
        pos = slash + 1;
    }
    std::string out;
    for (const auto segment : segments)
        out += "/" + std::string(segment);
    if (trailingSlash || out.empty())
        out += "/";
    return out;
}

}  // namespace

std::string HttpUrl::hostHeader() const
{
    const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const std::uint16_t defaultPort = tls() ? 443 : 80;
    return port == defaultPort ? name : name + ":" + std::to_string(port);
}

std::string HttpUrl::target() const
{
    return (path.empty() ? "/" : path) + (query ? "?" + *query : "");
}

std::string HttpUrl::text() const
{
    return scheme + "://" + (userinfo.empty() ? "" : userinfo + "@") + hostHeader() + target();
}

UrlParse parseHttpUrl(std::string_view text)
{
    auto rest = text.substr(0, text.find('#'));
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), isSchemeChar) ||
        !std::isalpha(static_cast<unsigned char>(rest[0])))
        return {std::nullopt, "unsupported protocol scheme \"\""};
    HttpUrl url;
    url.scheme = lower(rest.substr(0, colon));
    if (url.scheme != "http" && url.scheme != "https")
        return {std::nullopt, "unsupported protocol scheme \"" + url.scheme + "\""};
    rest.remove_prefix(colon + 1);
    if (rest.substr(0, 2) != "//")
        return {std::nullopt, "http: no Host in request URL"};
    rest.remove_prefix(2);

    const auto authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
    auto authority = rest.substr(0, authorityEnd);
    rest.remove_prefix(authorityEnd);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.userinfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return failure(text, "missing ']' in host");
        host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return failure(text, "invalid port after host");
        port = after.empty() ? after : after.substr(1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
            }))
            return failure(text, "invalid IPv6 host");
    } else if (const auto portColon = authority.rfind(':'); portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        port = authority.substr(portColon + 1);
        if (!validHost(host))
            return failure(text, "invalid character in host name");
    } else if (!validHost(host)) {
        return failure(text, "invalid character in host name");
    }
    if (host.empty())
        return {std::nullopt, "http: no Host in request URL"};
    url.host = lower(host);
    url.port = url.tls() ? 443 : 80;
    if (!port.empty()) {
        unsigned value = 0;
        for (const char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c)) ||
                (value = value * 10 + unsigned(c - '0')) > 65535)
                return failure(text, "invalid port \":" + std::string(port) + "\" after host");
        }
        if (value == 0)
            return failure(text, "invalid port \":" + std::string(port) + "\" after host");
        url.port = static_cast<std::uint16_t>(value);
    }

    const auto questionMark = rest.find('?');
    const auto path = wireForm(rest.substr(0, questionMark));
    if (!path)
        return failure(text, "invalid control character in URL");
    url.path = path->empty() ? *path : removeDotSegments(*path);
    if (questionMark != std::string_view::npos) {
        const auto query = wireForm(rest.substr(questionMark + 1));
        if (!query)
            return failure(text, "invalid control character in URL");
        url.query = *query;
    }
    return {url, {}};
}

UrlParse resolveReference(const HttpUrl& base, std::string_view reference)
{
    reference = reference.substr(0, reference.find('#'));
    const auto colon = reference.find(':');
    const auto firstDelimiter = reference.find_first_of("/?");
    if (colon != std::string_view::npos && colon > 0 && colon < firstDelimiter &&
        std::isalpha(static_cast<unsigned char>(reference[0])) &&
        std::all_of(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(colon), isSchemeChar))
        return parseHttpUrl(reference);
    if (reference.substr(0, 2) == "//")
        return parseHttpUrl(base.scheme + ":" + std::string(reference));

    const std::string origin =
        base.scheme + "://" + (base.userinfo.empty() ? "" : base.userinfo + "@") + base.hostHeader();
    if (reference.empty())
        return parseHttpUrl(origin + base.target());
    if (reference.front() == '?')
        return parseHttpUrl(origin + (base.path.empty() ? "/" : base.path) + std::string(reference));
    if (reference.front() == '/')
        return parseHttpUrl(origin + std::string(reference));
    const std::string basePath = base.path.empty() ? "/" : base.path;
    return parseHttpUrl(origin + basePath.substr(0, basePath.rfind('/') + 1) + std::string(reference));
}

std::string decodeUserinfo(std::string_view userinfo)
{
    std::string out;
    for (std::size_t i = 0; i < userinfo.size(); ++i) {
        if (userinfo[i] == '%' && i + 2 < userinfo.size() && hexValue(userinfo[i + 1]) >= 0 &&
            hexValue(userinfo[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(userinfo[i + 1]) * 16 + hexValue(userinfo[i + 2]));
            i += 2;
        } else {
            out += userinfo[i];
        }
    }
    return out;
}

}  // namespace tovra::host
