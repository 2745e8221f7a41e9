#include "host/core/messages.h"

#include <gtest/gtest.h>

using tovra::host::decodeRequest;
using tovra::host::encodeResponseLine;
using tovra::host::Response;

TEST(Messages, RequestFieldsDecodeAndMissingOnesStayEmpty)
{
    const auto r = decodeRequest(R"({"timeout":250,"url":"https://x/","headers":"{}","id":-3,"cmd":"fetch",)"
                                 R"("config":"{\"a\":1}","extra":{"deep":[1]}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, -3);
    EXPECT_EQ(r->cmd, "fetch");
    EXPECT_EQ(r->config, R"({"a":1})");
    EXPECT_EQ(r->timeout, 250);
    EXPECT_EQ(r->url, "https://x/");
    EXPECT_EQ(r->headers, "{}");

    const auto empty = decodeRequest(R"({"cmd":null})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->id, 0);
    EXPECT_EQ(empty->cmd, "");
    EXPECT_EQ(empty->timeout, 0);

    const auto big = decodeRequest(R"({"id":9223372036854775807})");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->id, INT64_MAX);
}

TEST(Messages, ARequestNestedBeyondTheLimitIsDroppedAsMalformed)
{
    const std::string deep = std::string(80000, '[') + std::string(80000, ']');
    EXPECT_FALSE(decodeRequest(R"({"id":1,"cmd":"version","extra":)" + deep + "}"));
    EXPECT_TRUE(decodeRequest(R"({"id":1,"cmd":"version","extra":)" + std::string(99, '[') +
                              std::string(99, ']') + "}"));
}

TEST(Messages, RepliesKeepKeyOrderAndLeaveOutEmptyFields)
{
    struct Case
    {
        Response response;
        const char* line;
    };
    const Case cases[] = {
        {{7, true, "", 0, "", false}, R"({"id":7,"ok":true})"},
        {{1, false, "", -1, "", false}, R"({"id":1,"ok":false,"ms":-1})"},
        {{2, true, "", 0, "", true}, R"({"id":2,"ok":true,"running":true})"},
        {{3, false, "config: bad \"x\"", 0, "", false}, R"({"id":3,"ok":false,"error":"config: bad \"x\""})"},
        {{4, true, "e", 12, "{\"a\":1}", true},
         R"({"id":4,"ok":true,"error":"e","ms":12,"result":"{\"a\":1}","running":true})"},
        {{5, false, "VPN не запущен", 0, "", false}, R"({"id":5,"ok":false,"error":"VPN не запущен"})"},
        {{6, false, "bad \xff byte", 0, "", false},
         "{\"id\":6,\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodeResponseLine(c.response), std::string(c.line) + "\n");
}
