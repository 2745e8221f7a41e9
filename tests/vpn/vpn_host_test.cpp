// The client of the host process, over the scripted stand-in: matching by id, silence, death, the
// sweep of stale hosts and the shared start, and the app's log.

#include "tests/vpn/vpn_harness.h"

#include <QDir>

#include "app/vpn/vpn_platform.h"

using namespace std::chrono_literals;

namespace tovra::test {
namespace {

class HostClient : public VpnHarness
{
};

Json reply(const char* error)
{
    return Json::parse(std::string(R"({"ok":false,"error":")") + error + "\"}");
}

TEST_F(HostClient, CallsAnsweredInReverseOrderEachGetTheirOwnReply)
{
    script({R"(version hold:"ok":true,"result":"1.2.3")", R"(probe reply:"ok":true,"ms":42 | release)"});
    auto version = started(vpn().version());
    ASSERT_TRUE(waitForRequests("version", 1));
    auto probe = started(vpn().probe(QStringLiteral("{}")));
    EXPECT_EQ(probe.wait(), 42);
    EXPECT_EQ(version.wait(), QStringLiteral("1.2.3"));
}

TEST_F(HostClient, SilentHostGivesNoAnswerAfterTwentySecondsAndItsLateReplyIsDropped)
{
    script({R"(check hold:"ok":true)", R"(version reply:"ok":true,"result":"9.9.9" | release)"});
    auto check = started(VpnTestAccess::call(vpn(), Json::parse(R"({"cmd":"check","timeout":8000})")));
    ASSERT_TRUE(waitForRequests("check", 1));
    clock.advance(19999ms);
    EXPECT_FALSE(check.done());
    clock.advance(1ms);
    EXPECT_EQ(check.wait(), reply("нет ответа от ядра"));
    EXPECT_EQ(VpnTestAccess::pendingCount(vpn()), 0u);

    // The held reply for the timed-out id arrives now, before this one, and changes nothing.
    EXPECT_EQ(started(vpn().version()).wait(), QStringLiteral("9.9.9"));
    EXPECT_EQ(started(vpn().version()).wait(), QStringLiteral("9.9.9"));
    EXPECT_EQ(hostStarts(), 1);
}

TEST_F(HostClient, HostDeathCompletesEveryWaitingCallAndIdsKeepGrowingAcrossRestarts)
{
    script({"probe drop", "probe drop", "probe exit:3"});
    std::vector<Started<Json>> calls;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(started(VpnTestAccess::call(vpn(), Json::parse(R"({"cmd":"probe"})"))));
        ASSERT_TRUE(waitForRequests("probe", std::size_t(i + 1)));
    }
    for (auto& call : calls)
        EXPECT_EQ(call.wait(), reply("ядро остановилось"));
    EXPECT_EQ(VpnTestAccess::pendingCount(vpn()), 0u);
    // No tunnel ran, so the death is no state event.
    EXPECT_EQ(records(), std::vector{record(VpnState::disconnected, false)});

    started(vpn().version()).wait();
    EXPECT_EQ(hostStarts(), 2);
    std::vector<qint64> ids;
    for (const auto& request : hostRequests())
        ids.push_back(request["id"].get<qint64>());
    EXPECT_EQ(ids, (std::vector<qint64>{1, 2, 3, 4}));
    EXPECT_EQ(setup->sweeps, 2);
}

TEST_F(HostClient, FirstStartWithoutStaleHostNeitherLogsNorPauses)
{
    EXPECT_EQ(started(vpn().version()).wait(), QString());
    EXPECT_EQ(hostStarts(), 1);
    EXPECT_FALSE(appLogText().contains(QStringLiteral("завершено старое ядро")));
}

TEST_F(HostClient, SweptStaleHostIsLoggedAndTheNewHostStartsEightHundredMsLater)
{
    setup->sweepReport =
        QStringLiteral("  SUCCESS: The process \"vpnhost.exe\" with PID 4242 has been terminated.\r\n");
    auto version = started(vpn().version());
    pumpFor(100ms);
    clock.advance(799ms);
    pumpFor(100ms);
    EXPECT_EQ(hostStarts(), 0);
    clock.advance(1ms);
    version.wait();
    EXPECT_EQ(hostStarts(), 1);
    EXPECT_EQ(appLog(), QStringList{QStringLiteral("завершено старое ядро: SUCCESS: The process "
                                                   "\"vpnhost.exe\" with PID 4242 has been terminated.")});
}

TEST_F(HostClient, OverlappingCallsShareOneSweepAndOneHostStart)
{
    setup->sweepReport = QStringLiteral("killed");
    auto first = started(vpn().version());
    auto second = started(vpn().probe(QStringLiteral("{}")));
    clock.advance(800ms);
    first.wait();
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(setup->sweeps, 1);
    EXPECT_EQ(hostStarts(), 1);
}

TEST_F(HostClient, OutputThatIsNoReplyIsIgnoredAndLaterRepliesStillMatch)
{
    script(
        {R"(version raw:not json | raw:{"no":"id"} | raw:{"id":777,"ok":true} | raw:[1,2] | reply:"ok":true,"result":"2.0")",
         R"(probe raw:{"id":777,"ok":true}\r{"id":2,"ok":true,"ms":8}\r)"});
    EXPECT_EQ(started(vpn().version()).wait(), QStringLiteral("2.0"));
    EXPECT_EQ(started(vpn().probe(QStringLiteral("{}"))).wait(), 8);
}

TEST_F(HostClient, StderrChunksGoToTheLogTrimmed)
{
    script({R"(version stderr:  engine: warming up  \n | reply:"ok":true)"});
    started(vpn().version()).wait();
    ASSERT_TRUE(pumpUntil([&] { return appLog().contains(QStringLiteral("core: engine: warming up")); }));
}

TEST_F(HostClient, LogLinesStartWithTheLocalTimeInMilliseconds)
{
    setup->sweepReport = QStringLiteral("x");
    clock.setNow(QDateTime(QDate(2026, 3, 7), QTime(9, 5, 4, 32)));
    auto version = started(vpn().version());
    clock.advance(800ms);
    version.wait();
    const QString log = QString::fromStdString(readFile(dir / "local" / "Tovra VPN" / "app.log"));
    EXPECT_EQ(log, QStringLiteral("2026-03-07T09:05:04.032 завершено старое ядро: x\n"));
}

TEST_F(HostClient, MissingHostProgramIsRaisedToTheCaller)
{
    useHost(QString::fromStdString((dir / "core" / "no-such-host").string()));
    auto version = started(vpn().version());
    EXPECT_THROW(version.wait(), UserError);
}

TEST(LogDir, LinuxFallsBackFromLocalAppDataToXdgStateHomeToHome)
{
#ifdef __linux__
    TempDir dir;
    const QString base = QString::fromStdString(dir.path().string());
    auto platform = makeVpnPlatform();
    {
        ScopedEnv local("LOCALAPPDATA", base + "/local");
        ScopedEnv state("XDG_STATE_HOME", base + "/state");
        EXPECT_EQ(platform->logBase(QStringLiteral("/opt/app")), base + "/local");
    }
    {
        ScopedEnv local("LOCALAPPDATA", std::nullopt);
        ScopedEnv state("XDG_STATE_HOME", base + "/state");
        EXPECT_EQ(platform->logBase(QStringLiteral("/opt/app")), base + "/state");
    }
    {
        ScopedEnv local("LOCALAPPDATA", std::nullopt);
        ScopedEnv state("XDG_STATE_HOME", std::nullopt);
        ScopedEnv home("HOME", base + "/home");
        EXPECT_EQ(platform->logBase(QStringLiteral("/opt/app")), QDir::homePath() + "/.local/state");
    }
#else
    GTEST_SKIP() << "Linux rule";
#endif
}

TEST_F(HostClient, LogDirIsCreatedOnRead)
{
    const QString logDir = vpn().logDir();
    EXPECT_EQ(logDir, QString::fromStdString((dir / "local" / "Tovra VPN").string()));
    EXPECT_TRUE(QDir(logDir).exists());
}

}  // namespace
}  // namespace tovra::test
