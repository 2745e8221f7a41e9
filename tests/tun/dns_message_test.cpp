#include <gtest/gtest.h>

#include "engine/dns/message.h"
#include "tests/tun/tun_lab.h"

namespace tovra::engine::netstack {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s)
{
    return {s.begin(), s.end()};
}

TEST(DnsMessage, ReadsTheQuestionOfAQuery)
{
    auto query = bytes(test::dnsQuery("WWW.Example.com"));
    query[3] = 0x20;  // AD bit, as some stub resolvers send
    const auto q = parseDnsQuery(query);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->id, 0x1234);
    EXPECT_TRUE(q->recursionDesired);
    EXPECT_EQ(q->name, "www.example.com");
    EXPECT_EQ(q->type, RecordType::a);
    EXPECT_EQ(q->qclass, 1);
    EXPECT_EQ(q->questionEnd, query.size());
}

TEST(DnsMessage, RefusesWhatIsNotOneSimpleQuestion)
{
    const auto good = bytes(test::dnsQuery("a.test"));
    auto response = good;
    response[2] |= 0x80;
    auto twoQuestions = good;
    twoQuestions[5] = 2;
    auto pointer = good;
    pointer[12] = char(0xc0);
    auto truncated = good;
    truncated.resize(truncated.size() - 3);
    auto longLabel = good;
    longLabel[12] = 64;
    for (const auto* m : {&response, &twoQuestions, &pointer, &truncated, &longLabel}) {
        EXPECT_FALSE(parseDnsQuery(*m));
    }
}

TEST(DnsMessage, AnswersWithTheRecordsOfTheAskedFamily)
{
    const auto query = bytes(test::dnsQuery("web.test"));
    const auto q = *parseDnsQuery(query);
    const std::vector<boost::asio::ip::address> addresses = {boost::asio::ip::make_address("10.200.0.2"),
                                                             boost::asio::ip::make_address("2001:db8::2"),
                                                             boost::asio::ip::make_address("10.200.0.3")};
    const auto answer = writeDnsAnswer(query, q, dnsrcode::NoError, addresses, 60);
    const std::string text(answer.begin(), answer.end());
    EXPECT_EQ(test::firstAddressOf(text), "10.200.0.2");
    EXPECT_EQ(answer[0], 0x12);
    EXPECT_EQ(answer[1], 0x34);
    EXPECT_EQ(answer[2], 0x81);  // response, recursion desired
    EXPECT_EQ(answer[3], 0x80);  // recursion available, no error
    EXPECT_EQ(answer[7], 2) << "two A records; the IPv6 address is not one";
    EXPECT_EQ(answer.size(), query.size() + 2 * 16);

    const auto failed = writeDnsAnswer(query, q, dnsrcode::ServFail, {}, 60);
    EXPECT_EQ(failed[3] & 0x0f, dnsrcode::ServFail);
    EXPECT_EQ(failed[7], 0);
    EXPECT_EQ(failed.size(), query.size());
}

}  // namespace
}  // namespace tovra::engine::netstack
