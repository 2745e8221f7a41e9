// The real program with a real tray (trayer on Xvfb), driven with the mouse and keyboard as a person
// would: the icon opens the hidden window, and "Выход" in its menu ends the program cleanly.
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

TEST(RealTray, LeftClickOpensTheAutostartWindowAndExitFromTheMenuEndsTheProgram)
{
    if (!test::haveVirtualDisplay() || !test::haveProgram("trayer") || !test::haveProgram("xdotool"))
        GTEST_SKIP() << "xvfb-run, trayer or xdotool is not installed: no real tray to click";
    TempDir dir;
    const auto display = test::VirtualDisplay::start(dir.path());
    ASSERT_TRUE(display) << "Xvfb did not start";
    const std::map<std::string, std::string> env = {
        {"DISPLAY", display->name()}, {"XDG_RUNTIME_DIR", dir.path()}, {"QT_QPA_PLATFORM", "xcb"}};
    ChildProcess tray({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                       "120", "--height", "28"},
                      dir / "trayer.log", env);
    ASSERT_TRUE(test::runEventsUntil([&] { return display->findWindow("panel", "trayer").has_value(); }, 10s))
        << tray.log();

    ChildProcess tunnel({TOVRA_TUNNEL, "--autostart"}, dir / "tunnel.log", test::programEnv(dir.path(), env));
    std::optional<std::string> window, icon;
    ASSERT_TRUE(test::runEventsUntil(
        [&] {
            window = display->findWindow("Tovra Connect", "tunnel");
            icon = display->findWindow("tunnel", "tunnel");
            return window && icon && display->viewable(*icon);
        },
        15s))
        << tunnel.log();
    EXPECT_FALSE(display->viewable(*window));

    ASSERT_EQ(display->run({"xdotool", "mousemove", "--window", *icon, "8", "8", "click", "1"}), 0);
    // Generous limits: a sanitizer build on a busy machine answers a click in seconds, not milliseconds.
    EXPECT_TRUE(test::runEventsUntil([&] { return display->viewable(*window); }, 15s))
        << "a left click did not open the window";

    // The menu's last entry is "Выход"; the popup holds the keyboard while it is open.
    ASSERT_EQ(display->run({"xdotool", "mousemove", "--window", *icon, "8", "8", "click", "3"}), 0);
    const auto menuOpen = [&] {
        for (const std::string& id : display->windows("tunnel", "tunnel"))
            if (id != *icon && display->viewable(id))
                return true;
        return false;
    };
    ASSERT_TRUE(test::runEventsUntil(menuOpen, 15s)) << "a right click did not open the menu";
    ASSERT_EQ(display->run({"xdotool", "key", "Up", "Return"}), 0);
    EXPECT_TRUE(test::runEventsUntil([&] { return !tunnel.running(); }, 10s))
        << "\"Выход\" did not end the program";
    EXPECT_EQ(tunnel.stop(), 0) << tunnel.log();
}

}  // namespace
}  // namespace tovra::shell
