// The same first minute through the real tunnel program on a virtual display, inside the private world
// (tests/e2e/world.h): the customer types the subscription link into the add sheet, presses the power
// button and browses through the tunnel. A picture of every step goes to build/screenshots/e2e/.

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/e2e/world.h"
#include "tests/shell/virtual_display.h"
#include "tests/tun/netns.h"
#include "tests/vpn/vpn_harness.h"

using namespace std::chrono_literals;

namespace tovra::test {
namespace {

namespace fs = std::filesystem;

using Steady = std::chrono::steady_clock;

// The real window on the virtual display, seen and driven as a person would.
class Window
{
public:
    Window(const VirtualDisplay& display, std::string id, fs::path dir)
        : _display(display), _id(std::move(id)), _dir(std::move(dir))
    {
    }

    // Its pixels now, 8-bit RGB triples.
    std::string pixels() const
    {
        const auto file = _dir / "window.rgb";
        fs::remove(file);
        _display.run({"import", "-window", _id, "-depth", "8", "rgb:" + file.string()});
        return readFile(file);
    }

    // Waits until the picture differs from `before` and then holds still (animations done).
    std::optional<std::string> changedFrom(const std::string& before,
                                           std::chrono::milliseconds limit = 15s) const
    {
        std::string last = pixels();
        for (const auto deadline = Steady::now() + limit; Steady::now() < deadline;) {
            pumpFor(150ms);
            std::string now = pixels();
            if (now == last && now != before && !now.empty())
                return now;
            last = std::move(now);
        }
        return std::nullopt;
    }

    void click(int x, int y) const
    {
        _display.run(
            {"xdotool", "mousemove", "--window", _id, std::to_string(x), std::to_string(y), "click", "1"});
    }
    void type(const std::string& text) const { _display.run({"xdotool", "type", "--delay", "5", text}); }
    void shoot(const fs::path& file) const { _display.run({"import", "-window", _id, file.string()}); }

private:
    const VirtualDisplay& _display;
    std::string _id;
    fs::path _dir;
};

// How much of a picture is the brand's gold (#D4AF37): the power button is filled with it only while
// connected, which is what the status word "Подключено" under it says.
std::size_t goldPixels(const std::string& rgb)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
        count += rgb[i] == char(0xD4) && rgb[i + 1] == char(0xAF) && rgb[i + 2] == char(0x37);
    return count;
}

TEST(E2eWindow, FirstMinuteOfACustomer)
{
    if (const auto why = E2eWorld::unavailable())
        GTEST_SKIP() << *why;
    if (!haveVirtualDisplay() || !haveProgram("xdotool") || !haveProgram("import") || !haveProgram("trayer"))
        GTEST_SKIP() << "Xvfb, xwininfo, xdotool, trayer or ImageMagick's import is not installed "
                        "(scripts/install-deps)";
    TOVRA_RUN_IN_PRIVATE_NETNS(true);

    E2eWorld world;
    const auto display = VirtualDisplay::start(world.dir());
    ASSERT_TRUE(display) << "Xvfb did not start";
    const fs::path shots = TOVRA_SCREENSHOTS_DIR;
    fs::create_directories(shots);

    auto env = world.programEnvironment();
    env["DISPLAY"] = display->name();
    env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1";  // QtDBus's libdbus, as in tests/shell
    // A tray, as on a customer's desktop: its menu's "Выход" ends the program at the end.
    ChildProcess tray({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                       "120", "--height", "28"},
                      world.dir() / "trayer.log", {{"DISPLAY", display->name()}});
    ASSERT_TRUE(pumpUntil([&] { return display->findWindow("panel", "trayer").has_value(); }, 10s))
        << tray.log();
    ChildProcess tunnel({TOVRA_TUNNEL}, world.dir() / "tunnel.log", env);
    std::optional<std::string> window, icon;
    ASSERT_TRUE(pumpUntil(
        [&] {
            window = display->findWindow("Tovra Connect", "tunnel");
            icon = display->findWindow("tunnel", "tunnel");
            return window && display->viewable(*window) && icon && display->viewable(*icon);
        },
        20s))
        << tunnel.log();
    const Window app(*display, *window, world.dir());
    auto picture = app.changedFrom({});
    ASSERT_TRUE(picture) << "the window never settled\n" << tunnel.log();
    app.shoot(shots / "1-start.png");

    // Where the window's controls are, in its 440×800 layout.
    app.click(220, 755);  // "Добавить свою подписку"
    picture = app.changedFrom(*picture);
    ASSERT_TRUE(picture) << "the add sheet did not open";
    app.click(200, 570);  // the link field
    app.type(world.subscriptionUrl().toStdString());
    picture = app.changedFrom(*picture);
    ASSERT_TRUE(picture);
    app.shoot(shots / "2-add-sheet.png");

    const auto fetched = [&] {
        for (const auto& e : world.service().exchanges())
            if (e.path.startsWith("/sub/"))
                return true;
        return false;
    };
    app.click(220, 688);  // "Добавить"
    ASSERT_TRUE(pumpUntil(fetched, 20s)) << "the subscription was never fetched\n" << tunnel.log();
    picture = app.changedFrom(*picture);
    ASSERT_TRUE(picture);
    app.shoot(shots / "3-subscription.png");
    const std::size_t goldBefore = goldPixels(*picture);

    // The power button: connected once it is filled with gold (its disc alone is some 28,000 pixels).
    const auto connectedShown = [&](const std::string& rgb) { return goldPixels(rgb) > goldBefore + 20000; };
    const auto pressed = Steady::now();
    app.click(220, 321);
    bool connected = false;
    for (const auto deadline = Steady::now() + 30s; !connected && Steady::now() < deadline;) {
        pumpFor(20ms);
        connected = connectedShown(app.pixels());
    }
    ASSERT_TRUE(connected) << "«Подключено» never came\n"
                           << tunnel.log() << readFile(world.dir() / "local" / "Tovra VPN" / "app.log");
    std::printf("figure: power button pressed to «Подключено» in the window: %.2f s\n",
                std::chrono::duration<double>(Steady::now() - pressed).count());
    picture = app.changedFrom({});
    ASSERT_TRUE(picture);
    app.shoot(shots / "4-connected.png");

    // An ordinary program on the machine reaches the site through one of the servers, by name.
    const auto seen = world.siteVisits().size();
    const auto page = runProgram({"curl", "-4", "-sS", "--noproxy", "*", "--max-time", "5",
                                  std::string("http://") + E2eWorld::kSiteHost + "/"});
    ASSERT_EQ(page.status, 0) << page.output;
    const auto from = world.siteVisitAfter(seen).from;
    EXPECT_TRUE(std::any_of(world.servers().begin(), world.servers().end(),
                            [&](const WorldServer& server) { return server.address == from; }))
        << "the site was reached from " << from;

    // Pressed again: disconnected, and the tunnel's adapter goes.
    app.click(220, 321);
    picture = app.changedFrom(*picture);
    ASSERT_TRUE(picture);
    EXPECT_FALSE(connectedShown(*picture));
    const auto links = [] { return runProgram({"sh", "-c", "ip -o link show | cut -d' ' -f2"}).output; };
    EXPECT_TRUE(pumpUntil([&] { return links() == "lo:\ne2e0@if2:\n"; }, 10s)) << links();
    app.shoot(shots / "5-disconnected.png");

    // "Выход", the last entry of the tray's menu, ends the program.
    ASSERT_EQ(display->run({"xdotool", "mousemove", "--window", *icon, "8", "8", "click", "3"}), 0);
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (const std::string& id : display->windows("tunnel", "tunnel"))
                if (id != *icon && display->viewable(id))
                    return true;
            return false;
        },
        10s))
        << "the tray menu did not open";
    ASSERT_EQ(display->run({"xdotool", "key", "Up", "Return"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return !tunnel.running(); }, 10s)) << "\"Выход\" did not end the program";
    EXPECT_EQ(tunnel.stop(), 0) << tunnel.log();
}

}  // namespace
}  // namespace tovra::test
