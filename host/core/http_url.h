#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::host {

// An absolute http or https URL, split for sending a request. The fragment is dropped; path and query
// are kept as sent on the wire (bytes that may not appear there raw are percent-encoded).
struct HttpUrl
{
    std::string scheme;      // "http" or "https"
    std::string userinfo;    // raw, before "@"; empty when absent
    std::string host;        // without brackets, lower case
    std::uint16_t port = 0;  // explicit or the scheme's default
    std::string path;        // begins with "/" unless empty
    std::optional<std::string> query;

    bool tls() const { return scheme == "https"; }
    // The Host header value: brackets around IPv6, port only when not the default.
    std::string hostHeader() const;
    // Path and query as the request target ("/" for an empty path).
    std::string target() const;
    std::string text() const;
};

struct UrlParse
{
    std::optional<HttpUrl> url;
    std::string error;  // when url is none
};

UrlParse parseHttpUrl(std::string_view text);

// Resolves a Location value against the URL it came from.
UrlParse resolveReference(const HttpUrl& base, std::string_view reference);

// "user:pass" from a userinfo with percent-escapes decoded.
std::string decodeUserinfo(std::string_view userinfo);

}  // namespace tovra::host
