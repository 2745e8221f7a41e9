#include <cstdlib>

#include <gtest/gtest.h>

#include "engine/common/resolver.h"
#include "engine/engine.h"
#include "tests/engine/local_servers.h"
#include "tests/engine/run_task.h"
#include "tests/support/process.h"

namespace tovra::engine {
namespace {

// The replacement is process-wide, so each case runs in a child process of its own.
class DefaultResolverTest : public ::testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::string lookup(const std::string& name)
{
    auto r = test::runTask(defaultResolver().resolve(name, IpFamilies::v4));
    return r ? r.value().front().to_string() : "error: " + r.error();
}

TEST_F(DefaultResolverTest, TovraDnsNamesTheServersOfTheReplacement)
{
    EXPECT_EXIT(
        {
            test::DnsResponder dns;
            dns.set("service.test", {"192.0.2.44", 60});
            tovra::test::setEnv("TOVRA_DNS", "127.0.0.1:" + std::to_string(dns.port()));
            replaceDefaultResolver();
            std::exit(lookup("service.test") == "192.0.2.44" && dns.udpQueries() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DefaultResolverTest, TheSecondServerAnswersWhenTheFirstDoesNot)
{
    EXPECT_EXIT(
        {
            asio::io_context silentIo;
            asio::ip::udp::socket silent(silentIo, {asio::ip::make_address("127.0.0.1"), 0});
            test::DnsResponder dns;
            dns.set("service.test", {"192.0.2.45", 60});
            replaceDefaultResolver({"127.0.0.1:" + std::to_string(silent.local_endpoint().port()),
                                    "127.0.0.1:" + std::to_string(dns.port())},
                                   std::chrono::milliseconds(200));
            std::exit(lookup("service.test") == "192.0.2.45" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovra::engine
