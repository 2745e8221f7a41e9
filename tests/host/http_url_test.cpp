#include "host/core/http_url.h"

#include <gtest/gtest.h>

using tovra::host::parseHttpUrl;
using tovra::host::resolveReference;

TEST(HttpUrl, SplitsWhatARequestNeeds)
{
    struct Case
    {
        const char* text;
        const char* host;
        int port;
        const char* hostHeader;
        const char* target;
    };
    const Case cases[] = {
        {"https://Example.COM/a/b?c=d#frag", "example.com", 443, "example.com", "/a/b?c=d"},
        {"http://example.com", "example.com", 80, "example.com", "/"},
        {"HTTPS://example.com:8443", "example.com", 8443, "example.com:8443", "/"},
        {"https://example.com:443/x", "example.com", 443, "example.com", "/x"},
        {"https://[::1]:9000/p", "::1", 9000, "[::1]:9000", "/p"},
        {"http://user:pa%40ss@host/", "host", 80, "host", "/"},
        {"https://h/a/./b/../c", "h", 443, "h", "/a/c"},
        {"https://h/a b\"<>", "h", 443, "h", "/a%20b%22%3C%3E"},
        {"https://h/\xd0\xbf?q=\xd0\xbf", "h", 443, "h", "/%D0%BF?q=%D0%BF"},
        {"https://h?only=query", "h", 443, "h", "/?only=query"},
    };
    for (const auto& c : cases) {
        const auto parsed = parseHttpUrl(c.text);
        ASSERT_TRUE(parsed.url) << c.text << ": " << parsed.error;
        EXPECT_EQ(parsed.url->host, c.host) << c.text;
        EXPECT_EQ(parsed.url->port, c.port) << c.text;
        EXPECT_EQ(parsed.url->hostHeader(), c.hostHeader) << c.text;
        EXPECT_EQ(parsed.url->target(), c.target) << c.text;
    }
}

TEST(HttpUrl, RefusesWhatCannotBeRequested)
{
    for (const char* text : {"", "example.com/x", "ftp://example.com/", "https:///x", "https://",
                             "https://a b/", "https://h:99999/", "https://h:0/", "https://h:x/",
                             "https://[::1/", "https://h/\r\nX: y", "https://h/\x01", "//h/x"}) {
        const auto parsed = parseHttpUrl(text);
        EXPECT_FALSE(parsed.url) << text;
        EXPECT_FALSE(parsed.error.empty()) << text;
    }
}

TEST(HttpUrl, ResolvesRedirectLocations)
{
    const auto base = *parseHttpUrl("https://a.test:8443/dir/page?x=1").url;
    struct Case
    {
        const char* location;
        const char* resolved;
    };
    const Case cases[] = {
        {"http://b.test/z", "http://b.test/z"},   {"//c.test/y", "https://c.test/y"},
        {"/root", "https://a.test:8443/root"},    {"other?q", "https://a.test:8443/dir/other?q"},
        {"../up", "https://a.test:8443/up"},      {"?y=2", "https://a.test:8443/dir/page?y=2"},
        {"", "https://a.test:8443/dir/page?x=1"}, {"#frag", "https://a.test:8443/dir/page?x=1"},
    };
    for (const auto& c : cases) {
        const auto next = resolveReference(base, c.location);
        ASSERT_TRUE(next.url) << c.location << ": " << next.error;
        EXPECT_EQ(next.url->text(), c.resolved) << c.location;
    }
}
