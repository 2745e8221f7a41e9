#include "shell/single_instance.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/shell/event_loop.h"
#include "tests/shell/program_env.h"
#include "tests/shell/virtual_display.h"
#include "tests/support/process.h"

namespace tovra::shell {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;

// Points the guard at a folder of the test's own for the life of the object.
class RuntimeDir
{
public:
    RuntimeDir()
    {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            _old = old;
        ::setenv("XDG_RUNTIME_DIR", _dir.path().c_str(), 1);
    }
    ~RuntimeDir()
    {
        if (_old)
            ::setenv("XDG_RUNTIME_DIR", _old->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    const std::filesystem::path& path() const { return _dir.path(); }

private:
    TempDir _dir;
    std::optional<std::string> _old;
};

TEST(SingleInstance, ALaterCopyGetsNoGuardAndAsksTheRunningOneToShow)
{
    RuntimeDir runtime;
    const auto running = SingleInstance::acquire();
    ASSERT_TRUE(running);
    int showRequests = 0;
    running->listen({.showRequest = [&] { ++showRequests; }});

    EXPECT_FALSE(SingleInstance::acquire());
    EXPECT_FALSE(SingleInstance::acquire());
    EXPECT_TRUE(test::runEventsUntil([&] { return showRequests == 2; }));
}

TEST(SingleInstance, TheGuardIsFreeAgainOnceTheRunningCopyIsGone)
{
    RuntimeDir runtime;
    auto first = SingleInstance::acquire();
    ASSERT_TRUE(first);
    first->listen({});
    first.reset();
    // Its socket file may stay behind, as after a crash; the next copy must still start and listen.
    auto next = SingleInstance::acquire();
    ASSERT_TRUE(next);
    int showRequests = 0;
    next->listen({.showRequest = [&] { ++showRequests; }});
    EXPECT_FALSE(SingleInstance::acquire());
    EXPECT_TRUE(test::runEventsUntil([&] { return showRequests == 1; }));
}

// The real program on a real (virtual) X display: a second copy raises the hidden first window.
TEST(SingleInstance, SecondCopyRaisesTheRunningWindowAndExitsWithZero)
{
    if (!test::haveVirtualDisplay())
        GTEST_SKIP() << "xvfb-run (Xvfb, xwininfo) is not installed: no X display to run tunnel on";
    for (const std::vector<std::string>& secondArgs : {std::vector<std::string>{}, {"--autostart"}}) {
        SCOPED_TRACE(secondArgs.empty() ? "second copy without arguments" : "second copy with --autostart");
        TempDir dir;
        const auto display = test::VirtualDisplay::start(dir.path());
        ASSERT_TRUE(display) << "Xvfb did not start";
        const auto env =
            test::programEnv(dir.path(), {{"DISPLAY", display->name()}, {"QT_QPA_PLATFORM", "xcb"}});

        ChildProcess first({TOVRA_TUNNEL, "--autostart"}, dir / "first.log", env);
        std::optional<std::string> window;
        ASSERT_TRUE(test::runEventsUntil(
            [&] {
                window = display->findWindow("Tovra Connect", "tunnel");
                return window && std::filesystem::exists(dir / "Local\\TovraVPN.single");
            },
            15s))
            << first.log();
        EXPECT_FALSE(display->viewable(*window)) << "--autostart showed the window by itself";

        std::vector<std::string> argv = {TOVRA_TUNNEL};
        argv.insert(argv.end(), secondArgs.begin(), secondArgs.end());
        ChildProcess second(argv, dir / "second.log", env);
        ASSERT_TRUE(test::runEventsUntil([&] { return !second.running(); }, 5s))
            << "the second copy kept running";
        EXPECT_EQ(second.stop(), 0) << second.log();
        EXPECT_TRUE(test::runEventsUntil([&] { return display->viewable(*window); }, 5s)) << first.log();
        EXPECT_TRUE(first.running()) << first.log();
    }
}

}  // namespace
}  // namespace tovra::shell
