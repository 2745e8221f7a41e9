// Shadowsocks 2022 UDP against the test server of ss2022_udp_server.h.

#include <gtest/gtest.h>

#include "engine/dns/message.h"
#include "tests/protocols/engine_client.h"
#include "tests/protocols/interop_outbounds.h"
#include "tests/protocols/ss2022_udp_server.h"

namespace tovra::engine::test {
namespace {

struct UdpOutcome
{
    std::vector<std::string> back;
    std::vector<Destination> sources;
    std::string error;
    int accepted = 0;
    int rejected = 0;
    std::string problem;
    std::vector<std::size_t> dnsPadding;
};

UdpOutcome exchange(const std::string& method, ServerKeys keys, const std::string& password, UdpReply reply,
                    const Destination& to, const std::vector<std::string>& datagrams,
                    std::chrono::seconds limit)
{
    Ss2022UdpServer server(*findShadowsocksMethod(method), std::move(keys), reply);
    UdpOutcome outcome;
    {
        EngineWith engine(shadowsocks(server.port(), method, password));
        EXPECT_EQ(engine.error, "");
        outcome.back =
            runTask(udpExchange(engine.instance(), to, datagrams, limit, outcome.error, &outcome.sources));
    }
    server.stop();
    outcome.accepted = server.accepted;
    outcome.rejected = server.rejected;
    outcome.problem = server.problem;
    outcome.dnsPadding = server.dnsPadding;
    return outcome;
}

const Destination kEchoTarget = Destination::parse("192.0.2.1", 7, Network::udp);
const std::vector<std::string> kDatagrams = {"ping", randomText(1000, 1), randomText(1400, 2)};

class Shadowsocks2022Udp : public ::testing::TestWithParam<const char*>
{
protected:
    UdpOutcome run(UdpReply reply, const Destination& to, const std::vector<std::string>& datagrams,
                   std::chrono::seconds limit = std::chrono::seconds(5))
    {
        const Key key = randomKey(findShadowsocksMethod(GetParam())->keySize);
        return exchange(GetParam(), ServerKeys{{}, {key}}, crypto::toBase64(key), reply, to, datagrams,
                        limit);
    }
};

TEST_P(Shadowsocks2022Udp, DnsQueryGetsItsAnswerAndIsPadded)
{
    const auto query = buildQuery(0x2a17, "example.test", RecordType::a);
    const auto outcome =
        run(UdpReply::plain, Destination::parse("8.8.8.8", 53, Network::udp), {query, query});
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.problem, "");
    ASSERT_EQ(outcome.back.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto reply = parseReply(outcome.back[i], RecordType::a);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->id, 0x2a17);
        ASSERT_EQ(reply->addresses.size(), 1u);
        EXPECT_EQ(reply->addresses[0].to_string(), "192.0.2.7");
        EXPECT_EQ(outcome.sources[i].text(), "8.8.8.8:53");
    }
    // Queries are short and of a well-known size: padding hides that.
    ASSERT_EQ(outcome.dnsPadding.size(), 2u);
    for (auto padding : outcome.dnsPadding) {
        EXPECT_GT(padding, 0u);
        EXPECT_LE(padding + query.size(), 900u);
    }
}

TEST_P(Shadowsocks2022Udp, DatagramsComeBackWholeAndDecoysAreDropped)
{
    // After each answer the server sends a decoy that must not reach the application: if one did, it
    // would be taken as the answer to the next datagram.
    const struct
    {
        const char* name;
        UdpReply reply;
    } cases[] = {
        {"plain", UdpReply::plain},
        {"replayed answer", UdpReply::thenReplay},
        {"stale answer", UdpReply::thenStale},
        {"answer to another client session", UdpReply::thenForeignSession},
        {"answer behind the replay window", UdpReply::thenOldPacketId},
        {"answer under another key", UdpReply::thenForged},
    };
    for (const auto& c : cases) {
        const auto outcome = run(c.reply, kEchoTarget, kDatagrams);
        EXPECT_EQ(outcome.error, "") << c.name;
        EXPECT_EQ(outcome.problem, "") << c.name;
        EXPECT_EQ(outcome.accepted, 3) << c.name;
        EXPECT_TRUE(outcome.back == kDatagrams) << c.name;
        for (const auto& from : outcome.sources)
            EXPECT_EQ(from.text(), kEchoTarget.text()) << c.name;
    }
}

TEST_P(Shadowsocks2022Udp, AThirdServerSessionWithinAMinuteIsRefused)
{
    // The client follows the server's current session and the one before it; a server that switches
    // again while the old one is still recent looks like a replay of someone else's traffic.
    const auto outcome = run(UdpReply::newSessionEach, kEchoTarget, kDatagrams, std::chrono::seconds(1));
    EXPECT_EQ(outcome.accepted, 3);
    ASSERT_EQ(outcome.back.size(), 2u);
    EXPECT_EQ(outcome.back[0], kDatagrams[0]);
    EXPECT_EQ(outcome.back[1], kDatagrams[1]);
    EXPECT_NE(outcome.error, "");
}

TEST_P(Shadowsocks2022Udp, ServerWithAnotherKeyDropsEveryPacket)
{
    const std::size_t size = findShadowsocksMethod(GetParam())->keySize;
    const auto outcome =
        exchange(GetParam(), ServerKeys{{}, {randomKey(size)}}, crypto::toBase64(randomKey(size)),
                 UdpReply::plain, kEchoTarget, {"ping"}, std::chrono::seconds(1));
    EXPECT_TRUE(outcome.back.empty());
    EXPECT_NE(outcome.error, "");
    EXPECT_EQ(outcome.accepted, 0);
    EXPECT_EQ(outcome.rejected, 1);
}

INSTANTIATE_TEST_SUITE_P(Methods, Shadowsocks2022Udp,
                         ::testing::Values("2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                           "2022-blake3-chacha20-poly1305"),
                         [](const auto& info) { return testName(info.param); });

class Shadowsocks2022UdpIdentity : public ::testing::TestWithParam<const char*>
{
};

TEST_P(Shadowsocks2022UdpIdentity, PacketsReachTheUserTheirIdentityHeadersName)
{
    const auto keys = identityTestKeys(findShadowsocksMethod(GetParam())->keySize);
    for (const auto& c : kIdentityCases) {
        const auto outcome =
            exchange(GetParam(), serverFor(keys, c), clientPassword(keys, c), UdpReply::plain, kEchoTarget,
                     {"ping", "pong"}, std::chrono::seconds(c.accepted ? 5 : 1));
        EXPECT_EQ(outcome.problem, "") << c.name;
        if (c.accepted) {
            EXPECT_EQ(outcome.error, "") << c.name;
            EXPECT_EQ(outcome.back, (std::vector<std::string>{"ping", "pong"})) << c.name;
        } else {
            EXPECT_TRUE(outcome.back.empty()) << c.name;
            EXPECT_EQ(outcome.accepted, 0) << c.name;
            EXPECT_EQ(outcome.rejected, 1) << c.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AesMethods, Shadowsocks2022UdpIdentity,
                         ::testing::Values("2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm"),
                         [](const auto& info) { return testName(info.param); });

}  // namespace
}  // namespace tovra::engine::test
