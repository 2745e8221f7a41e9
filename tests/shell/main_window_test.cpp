#include "shell/main_window.h"

#include <csignal>
#include <string>
#include <vector>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QQmlEngine>

#include <gtest/gtest.h>

#include "shell/platform.h"
#include "shell/shell_link.h"
#include "shell/system_tray.h"
#include "tests/shell/event_loop.h"
#include "tests/shell/fake_tray.h"

#include <unistd.h>

namespace tovra::shell {
namespace {

using test::FakeTray;
using test::runEventsFor;
using test::runEventsUntil;
using namespace std::chrono_literals;

QUrl testRoot(const char* file = "Root.qml")
{
    return QUrl::fromLocalFile(QStringLiteral(TOVRA_SHELL_TEST_DIR "/") + QLatin1String(file));
}

// The app side as the real app wires it: the channel link, and an exit hook that stops the host.
// The host's shutdown takes as long as the test keeps its gate shut.
class TestApp final : public HostedApp
{
public:
    TestApp(MethodChannel& channel, QUrl root, std::vector<std::string>& events)
        : _root(std::move(root)), _events(events),
          link(
              channel, [this] { return toggle(); }, [this] { return shutdown(); })
    {
    }

    QUrl rootItem() const override { return _root; }
    QCoro::Task<> exitRequested() override
    {
        _events.push_back("exit requested");
        co_await shutdown();
    }

    QCoro::Task<> toggle()
    {
        ++toggles;
        co_return;
    }

    QCoro::Task<> shutdown()
    {
        if (!hostRunning)
            co_return;
        _events.push_back("host stopping");
        co_await hostStopping.wait();
        hostRunning = false;
        _events.push_back("host stopped");
    }

    test::Gate hostStopping;
    bool hostRunning = true;
    int toggles = 0;

private:
    QUrl _root;
    std::vector<std::string>& _events;

public:
    ShellLink link;
};

// A started main window with its channel and app, as main() puts them together.
struct Shell
{
    explicit Shell(std::unique_ptr<TrayIcon> trayIcon, bool autostart = false, QUrl root = testRoot())
        : tray(trayIcon.get()), app(*ends.second, std::move(root), events)
    {
        window =
            std::make_unique<MainWindow>(engine, app, std::move(ends.first), std::move(trayIcon), autostart);
        QObject::connect(window.get(), &MainWindow::closed, [this] {
            closed = true;
            events.push_back("closed");
        });
    }

    void start() { ASSERT_TRUE(window->start()); }

    // What a title-bar close or Alt+F4 sends the window.
    void closeByUser()
    {
        QCloseEvent close;
        QCoreApplication::sendEvent(window.get(), &close);
    }

    MethodResult callShell(const QString& method, const QVariant& argument)
    {
        std::optional<MethodResult> result;
        appEnd().invoke(method, argument, [&](const MethodResult& r) { result = r; });
        EXPECT_TRUE(runEventsUntil([&] { return result.has_value(); }));
        return result.value_or(MethodResult::error(QStringLiteral("timeout")));
    }

    MethodChannel& appEnd() { return *ends.second; }
    FakeTray& fakeTray() { return *static_cast<FakeTray*>(tray); }

    QQmlEngine engine;
    MethodChannel::Ends ends = MethodChannel::pair(QStringLiteral("tunnel/window"));
    std::vector<std::string> events;
    TrayIcon* tray;
    TestApp app;
    std::unique_ptr<MainWindow> window;
    bool closed = false;
};

QStringList menuTexts(const SystemTray& tray)
{
    QStringList texts;
    for (const QAction* action : tray.menu().actions())
        texts << (action->isSeparator() ? QStringLiteral("---") : action->text());
    return texts;
}

TEST(MainWindow, StartsAtItsPlaceAndShowsItselfAfterLoading)
{
    Shell shell(std::make_unique<FakeTray>(true));
    shell.start();
    EXPECT_FALSE(shell.window->isVisible()) << "shown before the root item had a turn to draw";
    ASSERT_TRUE(runEventsUntil([&] { return shell.window->isVisible(); }));
    EXPECT_EQ(shell.window->title(), QStringLiteral("Tovra Connect"));
    EXPECT_EQ(shell.window->geometry(), QRect(10, 10, 440, 800));
    EXPECT_TRUE(shell.fakeTray().shown);
}

TEST(MainWindow, AutostartStaysHiddenUntilOpenedFromTheTray)
{
    Shell shell(std::make_unique<FakeTray>(true), true);
    shell.start();
    runEventsFor(100ms);
    EXPECT_FALSE(shell.window->isVisible());

    emit shell.tray->openRequested();
    EXPECT_TRUE(shell.window->isVisible());
}

TEST(MainWindow, ARootItemThatFailsToBuildFailsTheStart)
{
    Shell shell(std::make_unique<FakeTray>(true), false, testRoot("Broken.qml"));
    EXPECT_FALSE(shell.window->start());
    EXPECT_FALSE(shell.fakeTray().shown);
}

TEST(MainWindow, ClosingHidesToTheTrayWithTheBalloonOnlyTheFirstTime)
{
    Shell shell(std::make_unique<FakeTray>(true));
    auto& tray = shell.fakeTray();
    shell.start();
    ASSERT_TRUE(runEventsUntil([&] { return shell.window->isVisible(); }));

    shell.closeByUser();
    EXPECT_FALSE(shell.window->isVisible());
    const std::vector<FakeTray::Balloon> once = {
        {QStringLiteral("Tovra Connect работает в фоне"),
         QStringLiteral("Значок у часов: открыть, отключить или выйти.")},
    };
    EXPECT_EQ(tray.balloons, once);

    emit tray.openRequested();
    ASSERT_TRUE(shell.window->isVisible());
    shell.closeByUser();
    shell.closeByUser();
    runEventsFor(50ms);
    EXPECT_FALSE(shell.window->isVisible());
    EXPECT_EQ(tray.balloons, once);
    EXPECT_FALSE(shell.closed);
    EXPECT_TRUE(shell.app.hostRunning) << "closing to the tray touched the VPN";
}

TEST(MainWindow, TrayMenuAndTooltipFollowTheStatusFromTheApp)
{
    auto systemTray = std::make_unique<SystemTray>();
    const SystemTray& tray = *systemTray;
    Shell shell(std::move(systemTray));
    shell.start();
    const QStringList disconnected = {QStringLiteral("Открыть"), QStringLiteral("Подключить VPN"),
                                      QStringLiteral("---"), QStringLiteral("Выход")};
    EXPECT_EQ(menuTexts(tray), disconnected);
    EXPECT_EQ(tray.menu().defaultAction()->text(), QStringLiteral("Открыть"));
    EXPECT_EQ(tray.toolTip(), QStringLiteral("Tovra Connect — отключено"));

    EXPECT_EQ(shell.callShell(QStringLiteral("setStatus"), true).kind, MethodResult::Kind::Success);
    EXPECT_EQ(menuTexts(tray).at(1), QStringLiteral("Отключить VPN"));
    EXPECT_EQ(tray.toolTip(), QStringLiteral("Tovra Connect — подключено"));

    shell.callShell(QStringLiteral("setStatus"), false);
    EXPECT_EQ(menuTexts(tray), disconnected);
    EXPECT_EQ(tray.toolTip(), QStringLiteral("Tovra Connect — отключено"));
}

TEST(MainWindow, SetStatusWithAnythingButABooleanIsAnsweredAndChangesNothing)
{
    Shell shell(std::make_unique<FakeTray>(true));
    shell.start();
    shell.callShell(QStringLiteral("setStatus"), true);
    // Each of these reads as false if converted; the status must stay connected.
    const QVariant others[] = {QVariant(), QVariant(0), QVariant(QStringLiteral("false")),
                               QVariant(QVariantList{}),
                               QVariant(QVariantMap{{QStringLiteral("connected"), false}})};
    for (const QVariant& argument : others) {
        SCOPED_TRACE(argument.typeName() ? argument.typeName() : "null");
        EXPECT_EQ(shell.callShell(QStringLiteral("setStatus"), argument).kind, MethodResult::Kind::Success);
        EXPECT_TRUE(shell.window->connected());
        EXPECT_TRUE(shell.fakeTray().connected);
    }
}

TEST(MainWindow, TrayPictureFollowsTheConnectionState)
{
    Shell shell(std::make_unique<FakeTray>(true));
    shell.start();
    EXPECT_EQ(shell.fakeTray().state, TrayState::off);
    const std::pair<QVariant, TrayState> calls[] = {
        {QStringLiteral("connecting"), TrayState::connecting},
        {QStringLiteral("connected"), TrayState::connected},
        {QStringLiteral("sideways"), TrayState::connected},
        {QVariant(2), TrayState::connected},
        {QStringLiteral("error"), TrayState::error},
        {QStringLiteral("disconnected"), TrayState::off},
    };
    for (const auto& [argument, state] : calls) {
        EXPECT_EQ(shell.callShell(QStringLiteral("setState"), argument).kind, MethodResult::Kind::Success);
        EXPECT_EQ(shell.fakeTray().state, state) << argument.toString().toStdString();
    }
}

TEST(SystemTray, EachStateHasAPictureOfItsOwn)
{
    SystemTray tray;
    std::vector<QImage> pictures;
    for (const TrayState state :
         {TrayState::off, TrayState::connecting, TrayState::connected, TrayState::error}) {
        tray.setState(state);
        const QImage picture = tray.icon().pixmap(32, 32).toImage();
        ASSERT_FALSE(picture.isNull()) << trayIconPath(state).toStdString();
        for (const QImage& other : pictures)
            EXPECT_NE(picture, other) << trayIconPath(state).toStdString() << " looks like another state";
        pictures.push_back(picture);
    }
}

TEST(MainWindow, NoticesFromTheAppBecomeBalloonsWhileTheWindowIsHidden)
{
    Shell shell(std::make_unique<FakeTray>(true));
    auto& tray = shell.fakeTray();
    shell.start();
    ASSERT_TRUE(runEventsUntil([&] { return shell.window->isVisible(); }));
    shell.closeByUser();
    tray.balloons.clear();  // the close-to-tray notice
    const QVariantMap lost = {
        {QStringLiteral("title"), QStringLiteral("Соединение потеряно")},
        {QStringLiteral("text"), QStringLiteral("Нет связи с сервером — пробую снова")}};
    EXPECT_EQ(shell.callShell(QStringLiteral("notify"), lost).kind, MethodResult::Kind::Success);
    EXPECT_EQ(shell.callShell(QStringLiteral("notify"), QStringLiteral("no map")).kind,
              MethodResult::Kind::Success);
    const std::vector<FakeTray::Balloon> shown = {
        {QStringLiteral("Соединение потеряно"), QStringLiteral("Нет связи с сервером — пробую снова")}};
    EXPECT_EQ(tray.balloons, shown) << "a notice without a title shows nothing";
}

TEST(MainWindow, AnUnknownMethodIsNotImplemented)
{
    Shell shell(std::make_unique<FakeTray>(true));
    shell.start();
    EXPECT_EQ(shell.callShell(QStringLiteral("resize"), 100).kind, MethodResult::Kind::NotImplemented);
}

TEST(MainWindow, TrayToggleReachesTheApp)
{
    Shell shell(std::make_unique<FakeTray>(true));
    shell.start();
    emit shell.tray->toggleRequested();
    ASSERT_TRUE(runEventsUntil([&] { return shell.app.toggles == 1; }));
    EXPECT_TRUE(shell.window->isVisible() || runEventsUntil([&] { return shell.window->isVisible(); }));
}

TEST(MainWindow, QuitFromTheTrayStopsTheHostBeforeTheWindowGoes)
{
    Shell shell(std::make_unique<FakeTray>(true));
    shell.start();
    emit shell.tray->quitRequested();
    ASSERT_TRUE(runEventsUntil([&] { return shell.app.hostStopping.waiting(); }));
    runEventsFor(50ms);
    EXPECT_FALSE(shell.closed) << "the window went while the host was still running";

    shell.app.hostStopping.open();
    ASSERT_TRUE(runEventsUntil([&] { return shell.closed; }));
    const std::vector<std::string> expected = {"host stopping", "host stopped", "exit requested", "closed"};
    EXPECT_EQ(shell.events, expected);
    EXPECT_FALSE(shell.window->isVisible());
    EXPECT_FALSE(shell.fakeTray().shown) << "the tray icon outlived the window";
}

// Logout, kill and Ctrl-C, sent to this process: the same sequence as "Выход", and a second signal
// while the host is stopping starts no second one.
TEST(MainWindow, QuitSignalsStopTheHostBeforeTheWindowGoesAndCountOnce)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(signal));
        Shell shell(std::make_unique<FakeTray>(true));
        shell.start();
        const QuitRequests quitRequests([&shell] { shell.window->quit(); });
        ASSERT_EQ(::kill(::getpid(), signal), 0);
        ASSERT_TRUE(runEventsUntil([&] { return shell.app.hostStopping.waiting(); }));
        ASSERT_EQ(::kill(::getpid(), signal), 0);
        emit shell.tray->quitRequested();
        runEventsFor(50ms);
        EXPECT_FALSE(shell.closed) << "the window went while the host was still running";

        shell.app.hostStopping.open();
        ASSERT_TRUE(runEventsUntil([&] { return shell.closed; }));
        const std::vector<std::string> expected = {"host stopping", "host stopped", "exit requested",
                                                   "closed"};
        EXPECT_EQ(shell.events, expected);
    }
}

TEST(MainWindow, WithoutATrayClosingQuitsOnceTheHostHasStopped)
{
    Shell shell(std::make_unique<FakeTray>(false));
    shell.start();
    ASSERT_TRUE(runEventsUntil([&] { return shell.window->isVisible(); }));
    shell.closeByUser();
    shell.closeByUser();
    ASSERT_TRUE(runEventsUntil([&] { return shell.app.hostStopping.waiting(); }));
    runEventsFor(50ms);
    EXPECT_FALSE(shell.closed);

    shell.app.hostStopping.open();
    ASSERT_TRUE(runEventsUntil([&] { return shell.closed; }));
    const std::vector<std::string> expected = {"exit requested", "host stopping", "host stopped", "closed"};
    EXPECT_EQ(shell.events, expected);
    EXPECT_TRUE(shell.fakeTray().balloons.empty());
}

TEST(MainWindow, TheTrayIconComesBackWithTheCurrentStatus)
{
    Shell shell(std::make_unique<FakeTray>(true));
    auto& tray = shell.fakeTray();
    shell.start();
    shell.callShell(QStringLiteral("setStatus"), true);
    tray.shown = false;
    tray.connected = false;  // what a restarted desktop shell knows of us

    shell.window->restoreTrayIcon();
    EXPECT_TRUE(tray.shown);
    EXPECT_TRUE(tray.connected);
}

}  // namespace
}  // namespace tovra::shell
