#include "shell/shell_link.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tests/shell/event_loop.h"

namespace tovra::shell {
namespace {

using test::runEventsUntil;

// The shell's end of the channel, recording what the app sends it.
struct ShellEnd
{
    MethodChannel::Ends ends = MethodChannel::pair(QStringLiteral("tunnel/window"));
    std::vector<std::pair<QString, QVariant>> received;

    ShellEnd()
    {
        ends.first->setCallHandler(
            [this](const QString& method, const QVariant& argument, MethodResponder reply) {
                received.emplace_back(method, argument);
                reply.success();
            });
    }
    MethodChannel& shell() { return *ends.first; }
    MethodChannel& app() { return *ends.second; }

    MethodResult call(const QString& method)
    {
        std::optional<MethodResult> result;
        shell().invoke(method, {}, [&](const MethodResult& r) { result = r; });
        EXPECT_TRUE(runEventsUntil([&] { return result.has_value(); }));
        return result.value_or(MethodResult::notImplemented());
    }
};

QCoro::Task<> noop()
{
    co_return;
}

TEST(ShellLink, SendsTheStatusOncePerChangeOfConnectedness)
{
    ShellEnd end;
    ShellLink link(end.app(), noop, noop);
    // Disconnected from the start sends nothing; repeats send nothing.
    for (bool connected : {false, false, true, true, false, false, true})
        link.reportConnected(connected);
    runEventsUntil([&] { return end.received.size() == 3; });
    test::runEventsFor(std::chrono::milliseconds(30));
    const std::vector<std::pair<QString, QVariant>> expected = {
        {QStringLiteral("setStatus"), true},
        {QStringLiteral("setStatus"), false},
        {QStringLiteral("setStatus"), true},
    };
    EXPECT_EQ(end.received, expected);
}

TEST(ShellLink, SendsTheStateForTheTrayOncePerChange)
{
    ShellEnd end;
    ShellLink link(end.app(), noop, noop);
    for (const char* state : {"disconnected", "connecting", "connecting", "error", "connecting", "connected"})
        link.reportState(QString::fromLatin1(state));
    runEventsUntil([&] { return end.received.size() == 4; });
    test::runEventsFor(std::chrono::milliseconds(30));
    const std::vector<std::pair<QString, QVariant>> expected = {
        {QStringLiteral("setState"), QStringLiteral("connecting")},
        {QStringLiteral("setState"), QStringLiteral("error")},
        {QStringLiteral("setState"), QStringLiteral("connecting")},
        {QStringLiteral("setState"), QStringLiteral("connected")},
    };
    EXPECT_EQ(end.received, expected);
}

TEST(ShellLink, NoticesGoToTheShellAsTitleAndText)
{
    ShellEnd end;
    ShellLink link(end.app(), noop, noop);
    link.notify(QStringLiteral("Сервер сменён"), QStringLiteral("«A» не отвечает — переключил на «B»"));
    ASSERT_TRUE(runEventsUntil([&] { return end.received.size() == 1; }));
    EXPECT_EQ(end.received[0].first, QStringLiteral("notify"));
    EXPECT_EQ(end.received[0].second.toMap(),
              (QVariantMap{{QStringLiteral("title"), QStringLiteral("Сервер сменён")},
                           {QStringLiteral("text"), QStringLiteral("«A» не отвечает — переключил на «B»")}}));
}

TEST(ShellLink, ToggleFromTheTrayRunsAndItsFailureIsSwallowed)
{
    ShellEnd end;
    int toggles = 0;
    ShellLink link(
        end.app(),
        [&]() -> QCoro::Task<> {
            ++toggles;
            throw std::runtime_error("no server");
            co_return;
        },
        noop);
    EXPECT_EQ(end.call(QStringLiteral("toggle")).kind, MethodResult::Kind::Success);
    EXPECT_EQ(toggles, 1);
    EXPECT_TRUE(end.received.empty());
}

TEST(ShellLink, QuitStopsTheHostFirstAndThenAsksTheShellToQuit)
{
    ShellEnd end;
    test::Gate hostStopping;
    bool hostStopped = false;
    ShellLink link(end.app(), noop, [&]() -> QCoro::Task<> {
        co_await hostStopping.wait();
        hostStopped = true;
    });
    std::optional<MethodResult> result;
    end.shell().invoke(QStringLiteral("quit"), {}, [&](const MethodResult& r) { result = r; });
    ASSERT_TRUE(runEventsUntil([&] { return hostStopping.waiting(); }));
    test::runEventsFor(std::chrono::milliseconds(30));
    EXPECT_TRUE(end.received.empty()) << "asked the shell to quit before the host stopped";

    hostStopping.open();
    ASSERT_TRUE(runEventsUntil([&] { return !end.received.empty() && result; }));
    EXPECT_TRUE(hostStopped);
    EXPECT_EQ(end.received.front().first, QStringLiteral("quit"));
    EXPECT_EQ(result->kind, MethodResult::Kind::Success);
}

TEST(ShellLink, AFailingShutdownStillQuits)
{
    ShellEnd end;
    ShellLink link(end.app(), noop, []() -> QCoro::Task<> {
        throw std::runtime_error("host did not answer");
        co_return;
    });
    end.call(QStringLiteral("quit"));
    ASSERT_TRUE(runEventsUntil([&] { return !end.received.empty(); }));
    EXPECT_EQ(end.received.front().first, QStringLiteral("quit"));
}

TEST(ShellLink, OtherMethodsDoNothingAndAreAnswered)
{
    ShellEnd end;
    int runs = 0;
    auto count = [&]() -> QCoro::Task<> {
        ++runs;
        co_return;
    };
    ShellLink link(end.app(), count, count);
    EXPECT_EQ(end.call(QStringLiteral("setStatus")).kind, MethodResult::Kind::Success);
    test::runEventsFor(std::chrono::milliseconds(30));
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(end.received.empty());
}

}  // namespace
}  // namespace tovra::shell
