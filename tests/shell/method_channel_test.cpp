#include "shell/method_channel.h"

#include <optional>

#include <gtest/gtest.h>

#include "tests/shell/event_loop.h"

namespace tovra::shell {
namespace {

using Kind = MethodResult::Kind;
using test::runEventsUntil;

struct Sent
{
    QString method;
    QVariant argument;
};

TEST(MethodChannel, CallsAndRepliesTravelThroughTheEventLoop)
{
    auto [shellEnd, appEnd] = MethodChannel::pair(QStringLiteral("tunnel/window"));
    std::optional<Sent> received;
    appEnd->setCallHandler([&](const QString& method, const QVariant& argument, MethodResponder reply) {
        received = Sent{method, argument};
        reply.success(QStringLiteral("done"));
    });
    std::optional<MethodResult> result;
    shellEnd->invoke(QStringLiteral("toggle"), true, [&](const MethodResult& r) { result = r; });

    // Neither side runs inside invoke(): a handler that calls back cannot re-enter its caller.
    EXPECT_FALSE(received);
    ASSERT_TRUE(runEventsUntil([&] { return result.has_value(); }));
    EXPECT_EQ(received->method, QStringLiteral("toggle"));
    EXPECT_EQ(received->argument, QVariant(true));
    EXPECT_EQ(result->kind, Kind::Success);
    EXPECT_EQ(result->value, QVariant(QStringLiteral("done")));
}

TEST(MethodChannel, EveryWayOfAnsweringReachesTheCaller)
{
    struct Case
    {
        const char* name;
        std::function<void(MethodResponder&)> answer;
        Kind kind;
        QString errorCode;
    };
    const Case cases[] = {
        {"success", [](MethodResponder& r) { r.success(); }, Kind::Success, {}},
        {"error", [](MethodResponder& r) { r.error(QStringLiteral("busy"), QStringLiteral("later")); },
         Kind::Error, QStringLiteral("busy")},
        {"not implemented", [](MethodResponder& r) { r.notImplemented(); }, Kind::NotImplemented, {}},
        {"dropped unanswered", [](MethodResponder&) {}, Kind::Error, QStringLiteral("no-reply")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [caller, callee] = MethodChannel::pair(QStringLiteral("tunnel/window"));
        callee->setCallHandler(
            [&](const QString&, const QVariant&, MethodResponder reply) { c.answer(reply); });
        std::optional<MethodResult> result;
        caller->invoke(QStringLiteral("m"), {}, [&](const MethodResult& r) { result = r; });
        ASSERT_TRUE(runEventsUntil([&] { return result.has_value(); }));
        EXPECT_EQ(result->kind, c.kind);
        EXPECT_EQ(result->errorCode, c.errorCode);
    }
}

TEST(MethodChannel, AnswersOnlyOnce)
{
    auto [caller, callee] = MethodChannel::pair(QStringLiteral("tunnel/window"));
    callee->setCallHandler([](const QString&, const QVariant&, MethodResponder reply) {
        reply.success(1);
        reply.error(QStringLiteral("late"));
    });
    int replies = 0;
    caller->invoke(QStringLiteral("m"), {}, [&](const MethodResult&) { ++replies; });
    ASSERT_TRUE(runEventsUntil([&] { return replies > 0; }));
    test::runEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(replies, 1);
}

TEST(MethodChannel, WithNobodyListeningTheCallIsNotImplemented)
{
    auto [caller, silent] = MethodChannel::pair(QStringLiteral("tunnel/window"));
    std::optional<MethodResult> noHandler;
    caller->invoke(QStringLiteral("m"), {}, [&](const MethodResult& r) { noHandler = r; });
    ASSERT_TRUE(runEventsUntil([&] { return noHandler.has_value(); }));
    EXPECT_EQ(noHandler->kind, Kind::NotImplemented);

    silent->setCallHandler([](const QString&, const QVariant&, MethodResponder reply) { reply.success(); });
    std::optional<MethodResult> peerGone;
    caller->invoke(QStringLiteral("m"), {}, [&](const MethodResult& r) { peerGone = r; });
    silent.reset();
    ASSERT_TRUE(runEventsUntil([&] { return peerGone.has_value(); }));
    EXPECT_EQ(peerGone->kind, Kind::NotImplemented);
}

TEST(MethodChannel, AReplyToAnEndThatIsGoneIsDropped)
{
    auto [caller, callee] = MethodChannel::pair(QStringLiteral("tunnel/window"));
    std::optional<MethodResponder> pending;
    callee->setCallHandler(
        [&](const QString&, const QVariant&, MethodResponder reply) { pending.emplace(std::move(reply)); });
    bool replied = false;
    caller->invoke(QStringLiteral("m"), {}, [&](const MethodResult&) { replied = true; });
    ASSERT_TRUE(runEventsUntil([&] { return pending.has_value(); }));
    caller.reset();
    pending->success();
    test::runEventsFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(replied);
}

}  // namespace
}  // namespace tovra::shell
