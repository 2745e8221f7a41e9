// A host killed with its tunnel up leaves its policy rule and firewall table behind (the adapter goes
// with the process), and they keep blocking the machine's traffic. The next host lifts them when it
// starts, and so does a "stop" while it holds no tunnel. In a private network namespace of the test's.

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/host/host_process.h"
#include "tests/tun/netns.h"
#include "tests/tun/tun_lab.h"

using namespace std::chrono_literals;

namespace tovra::test {
namespace {

bool stateLeft()
{
    return runProgram({"ip", "rule", "show"}).output.find("29792") != std::string::npos ||
           runProgram({"nft", "list", "table", "inet", "tovra"}).status == 0;
}

TEST(LeftSystemState, IsLiftedWhenTheNextHostStartsAndOnStopWithoutATunnel)
{
    if (std::getenv("TOVRA_VPNHOST_COMMAND"))
        GTEST_SKIP() << "a host on Windows leaves no such state: the adapter and its filters go with it";
    TOVRA_RUN_IN_PRIVATE_NETNS();
    {
        HostProcess killed;
        ASSERT_EQ(killed.ask(startLine(1, tunConfig({}))), R"({"id":1,"ok":true})") << killed.errorLog();
        ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
        ASSERT_TRUE(killed.waitExit(10s));
    }
    ASSERT_TRUE(stateLeft());

    HostProcess next;
    EXPECT_EQ(next.ask(R"({"id":1,"cmd":"running"})"), R"({"id":1,"ok":true})");
    EXPECT_FALSE(stateLeft());

    // Left while this host holds no tunnel (by another one killed meanwhile).
    ASSERT_EQ(
        runProgram({"ip", "rule", "add", "pref", "29792", "not", "fwmark", "29792", "table", "29792"}).status,
        0);
    ASSERT_EQ(runProgram({"nft", "add", "table", "inet", "tovra"}).status, 0);
    EXPECT_EQ(next.ask(R"({"id":2,"cmd":"stop"})"), R"({"id":2,"ok":true})");
    EXPECT_FALSE(stateLeft());
}

}  // namespace
}  // namespace tovra::test
