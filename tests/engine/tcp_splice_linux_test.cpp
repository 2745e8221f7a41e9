// Relays that splice hold a pipe per direction: under a tight descriptor limit they must leave enough
// descriptors for the connections themselves. The test runs again in a copy of this program whose limit
// is 600: there every one of 60 connections through the SOCKS inbound must come up and echo. Each takes
// seven descriptors in this process (four sockets, and the test client's event loop) besides the four
// of its pipes, so the connections fit only if the relays stop splicing in time. A connection the engine
// could not accept would hang its client: the copy has a time limit.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "tests/engine/local_servers.h"
#include "tests/engine/socks_relay.h"
#include "tests/support/process.h"

namespace tovra::engine {
namespace {

constexpr const char* kLimitedCopyVar = "TOVRA_TEST_DESCRIPTOR_LIMIT";
constexpr int kDescriptorLimit = 600;
constexpr int kConnections = 60;

TEST(TcpSplice, ConnectionsComeUpUnderATightDescriptorLimit)
{
    if (!std::getenv(kLimitedCopyVar)) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string limit = std::to_string(kDescriptorLimit);
        const auto run = tovra::test::runProgram(
            {"timeout", "120", "prlimit", "--nofile=" + limit + ":" + limit, "env",
             std::string(kLimitedCopyVar) + "=1", std::filesystem::read_symlink("/proc/self/exe").string(),
             std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
        EXPECT_EQ(run.status, 0) << run.output;
        return;
    }
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_EQ(limit.rlim_max, rlim_t(kDescriptorLimit));

    test::TcpEchoServer echo;
    const int port = tovra::test::freePort();
    auto instance = test::startedInstance(test::socksInboundConfig(port));
    std::vector<std::unique_ptr<test::SocksClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<test::SocksClient>(port));
        ASSERT_EQ(clients.back()->connect("127.0.0.1", echo.port()), 0) << "connection " << i;
    }
    for (int i = 0; i < kConnections; ++i)
        EXPECT_EQ(clients[std::size_t(i)]->roundTrip("hello " + std::to_string(i)),
                  "hello " + std::to_string(i));
    clients.clear();
    closeInstance(*instance);
}

}  // namespace
}  // namespace tovra::engine
