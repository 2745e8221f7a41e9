// The real program ended by the system rather than from its tray: logout and kill (SIGTERM) and Ctrl-C
// (SIGINT) take it through the same quitting sequence as "Выход", so it ends with 0.
#include <csignal>

#include <gtest/gtest.h>

#include "tests/shell/event_loop.h"
#include "tests/shell/program_env.h"
#include "tests/support/process.h"

namespace tovra::shell {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;

TEST(QuitSignal, TheProgramEndsWithZeroAfterTermOrInt)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(signal));
        TempDir dir;
        ChildProcess tunnel({TOVRA_TUNNEL, "--autostart"}, dir / "tunnel.log",
                            test::programEnv(dir.path(), {{"QT_QPA_PLATFORM", "offscreen"}}));
        // The guard's socket appears once the window is up and the signals are taken over.
        ASSERT_TRUE(test::runEventsUntil(
            [&] { return std::filesystem::exists(dir / "Local\\TovraVPN.single"); }, 15s))
            << tunnel.log();
        // A second one, as from an impatient user or a session manager, ends nothing sooner.
        ASSERT_EQ(::kill(tunnel.pid(), signal), 0);
        ASSERT_EQ(::kill(tunnel.pid(), signal), 0);
        EXPECT_TRUE(test::runEventsUntil([&] { return !tunnel.running(); }, 10s))
            << "the program kept running";
        EXPECT_EQ(tunnel.stop(), 0) << tunnel.log();
    }
}

}  // namespace
}  // namespace tovra::shell
