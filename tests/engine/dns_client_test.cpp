#include <gtest/gtest.h>

#include "engine/common/task_group.h"
#include "engine/config/config.h"
#include "engine/dns/dns_client.h"
#include "tests/engine/local_servers.h"
#include "tests/engine/run_task.h"

namespace tovra::engine {
namespace {

class DnsClientTest : public ::testing::Test
{
protected:
    DnsClientTest() : log(LogLevel::none, {})
    {
        DnsServerConfig server;
        server.address = "127.0.0.1";
        server.port = responder.port();
        config.servers.push_back(server);
    }

    std::unique_ptr<DnsClient> client(std::chrono::milliseconds limit = DnsClient::kQueryLimit)
    {
        return std::make_unique<DnsClient>(
            config, nullptr, tasks, log, [this] { return now; }, limit);
    }

    std::string lookup(DnsClient& c, const std::string& name)
    {
        auto r = test::runTask(c.resolve(name, IpFamilies::v4));
        return r ? r.value().front().to_string() : "error: " + r.error();
    }

    test::DnsResponder responder;
    DnsConfig config;
    Logger log;
    TaskGroup tasks;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

TEST_F(DnsClientTest, CachesAnAnswerUntilItsTtlRunsOut)
{
    responder.set("cached.example", {"192.0.2.1", 60});
    auto c = client();
    EXPECT_EQ(lookup(*c, "cached.example"), "192.0.2.1");
    responder.set("cached.example", {"192.0.2.2", 60});
    now += std::chrono::seconds(59);
    EXPECT_EQ(lookup(*c, "Cached.Example."), "192.0.2.1");
    EXPECT_EQ(responder.udpQueries(), 1);
    now += std::chrono::seconds(1);
    EXPECT_EQ(lookup(*c, "cached.example"), "192.0.2.2");
    EXPECT_EQ(responder.udpQueries(), 2);
}

TEST_F(DnsClientTest, AZeroTtlIsNotCached)
{
    responder.set("fresh.example", {"192.0.2.7", 0});
    auto c = client();
    EXPECT_EQ(lookup(*c, "fresh.example"), "192.0.2.7");
    EXPECT_EQ(lookup(*c, "fresh.example"), "192.0.2.7");
    EXPECT_EQ(responder.udpQueries(), 2);
}

TEST_F(DnsClientTest, AsksAgainOverTcpWhenTheUdpAnswerIsTruncated)
{
    responder.set("big.example", {"192.0.2.9", 30}, true);
    auto c = client();
    EXPECT_EQ(lookup(*c, "big.example"), "192.0.2.9");
    EXPECT_EQ(responder.tcpQueries(), 1);
}

TEST_F(DnsClientTest, ANameThatDoesNotExistFailsAndIsRememberedForAWhile)
{
    auto c = client();
    EXPECT_EQ(lookup(*c, "missing.example"), "error: lookup missing.example: no address");
    EXPECT_EQ(lookup(*c, "missing.example"), "error: lookup missing.example: no address");
    EXPECT_EQ(responder.udpQueries(), 1);
    now += std::chrono::seconds(31);
    lookup(*c, "missing.example");
    EXPECT_EQ(responder.udpQueries(), 2);
}

TEST_F(DnsClientTest, MovesOnToTheNextServerWhenOneDoesNotAnswer)
{
    // A bound UDP socket that never answers stands for a dead server.
    asio::io_context silentIo;
    asio::ip::udp::socket silent(silentIo, {asio::ip::make_address("127.0.0.1"), 0});
    DnsServerConfig dead;
    dead.address = "127.0.0.1";
    dead.port = silent.local_endpoint().port();
    config.servers.insert(config.servers.begin(), dead);
    responder.set("second.example", {"192.0.2.3", 30});
    auto c = client(std::chrono::milliseconds(200));
    EXPECT_EQ(lookup(*c, "second.example"), "192.0.2.3");
}

TEST_F(DnsClientTest, QueryStrategyLimitsTheFamiliesAsked)
{
    responder.set("v4.example", {"192.0.2.5", 60});
    config.families = IpFamilies::v6;
    auto c = client();
    auto r = test::runTask(c->resolve("v4.example", IpFamilies::both));
    EXPECT_FALSE(r) << "only AAAA was asked, and there is none";
    EXPECT_EQ(responder.udpQueries(), 1);
}

TEST_F(DnsClientTest, AddressLiteralsNeedNoQuestion)
{
    auto c = client();
    EXPECT_EQ(lookup(*c, "198.51.100.4"), "198.51.100.4");
    EXPECT_EQ(responder.udpQueries(), 0);
}

}  // namespace
}  // namespace tovra::engine
