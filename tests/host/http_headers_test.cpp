#include "host/core/http_headers.h"

#include <gtest/gtest.h>

using namespace tovra::host;

TEST(HttpHeaders, NamesTakeTheirCanonicalForm)
{
    const std::pair<const char*, const char*> cases[] = {
        {"content-type", "Content-Type"},
        {"X-API-KEY", "X-Api-Key"},
        {"x-hwid", "X-Hwid"},
        {"accept", "Accept"},
        {"-x", "-X"},
        {"a--b", "A--B"},
    };
    for (const auto& [raw, canonical] : cases)
        EXPECT_EQ(canonicalHeaderName(raw), canonical);
}

TEST(HttpHeaders, TheHeaderObjectGivesWhatDecodes)
{
    EXPECT_EQ(decodeHeaderObject(R"({"b":"2","a":"1","n":7,"z":null,"o":{"x":"y"}})"),
              (HeaderList{{"b", "2"}, {"a", "1"}, {"z", ""}}));
    EXPECT_EQ(decodeHeaderObject(""), HeaderList{});
    EXPECT_EQ(decodeHeaderObject("not json"), HeaderList{});
    EXPECT_EQ(decodeHeaderObject(R"(["a","b"])"), HeaderList{});
    EXPECT_EQ(decodeHeaderObject(R"({"a":"1")"), HeaderList{});
}

TEST(HttpHeaders, OnlySafeNamesAndValuesPass)
{
    EXPECT_TRUE(validHeaderName("X-Token_1.a"));
    EXPECT_FALSE(validHeaderName(""));
    EXPECT_FALSE(validHeaderName("Bad Name"));
    EXPECT_FALSE(validHeaderName("Bad:Name"));
    EXPECT_TRUE(validHeaderValue("text\twith tab, ünïcode"));
    EXPECT_FALSE(validHeaderValue("a\r\nInjected: 1"));
    EXPECT_FALSE(validHeaderValue(std::string("nul\0", 4)));
}

TEST(HttpHeaders, FetchResultIsBodyHeadersStatusWithLowerCaseFirstValues)
{
    const HeaderList headers = {{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"set-cookie", "b=2"}};
    EXPECT_EQ(
        encodeFetchResult(200, headers, "hi \xff"),
        "{\"body\":\"hi \xEF\xBF\xBD\",\"headers\":{\"content-type\":\"text/plain\",\"set-cookie\":\"a=1\"},"
        "\"status\":200}");
    EXPECT_EQ(encodeFetchResult(204, {}, ""), R"({"body":"","headers":{},"status":204})");
}
