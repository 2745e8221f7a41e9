// What the app runs on the system and how it reads the answers: the Windows programs' argument lists
// and output, and the Linux counterparts (autostart entry, /proc, the stale-host sweep).

#include "app/vpn/vpn_system.h"

#include <csignal>

#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "app/vpn/vpn_platform.h"
#include "tests/support/process.h"
#include "tests/vpn/vpn_harness.h"
#ifdef __linux__
#include "app/vpn/vpn_linux.h"
#endif

using namespace std::chrono_literals;

namespace tovra::test {
namespace {

TEST(SystemPrograms, RunExactlyTheseArgumentLists)
{
    EXPECT_EQ(staleHostSweep(), (ProgramArgs{"taskkill", {"/f", "/im", "vpnhost.exe"}}));
    EXPECT_EQ(autostartTask(true, QStringLiteral(R"(C:\Program Files\Tovra Connect\tunnel.exe)")),
              (ProgramArgs{"schtasks",
                           {"/create", "/f", "/tn", "Tovra VPN", "/sc", "onlogon", "/rl", "highest", "/tr",
                            R"("C:\Program Files\Tovra Connect\tunnel.exe" --autostart)"}}));
    EXPECT_EQ(autostartTask(false, QStringLiteral("ignored")),
              (ProgramArgs{"schtasks", {"/delete", "/f", "/tn", "Tovra VPN"}}));
    EXPECT_EQ(programList(), (ProgramArgs{"tasklist", {"/fo", "csv", "/nh"}}));
    EXPECT_EQ(
        openUrlProgram(QStringLiteral("https://example.test/a b?x=1&y=\"2\"")),
        (ProgramArgs{"rundll32", {"url.dll,FileProtocolHandler", "https://example.test/a b?x=1&y=\"2\""}}));
}

TEST(Tasklist, ListsEachExeOnceInLowerCaseSortedWithSystemImagesMarked)
{
    const QString output = QStringLiteral("\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n"
                                          "\"System\",\"4\",\"Services\",\"0\",\"1,234 K\"\r\n"
                                          "\"svchost.exe\",\"812\",\"Services\",\"0\",\"20,000 K\"\r\n"
                                          "\"Telegram.exe\",\"5000\",\"Console\",\"1\",\"90,000 K\"\r\n"
                                          "\"telegram.EXE\",\"5001\",\"Console\",\"1\",\"10,000 K\"\r\n"
                                          "\"My Game.exe\",\"6000\",\"Console\",\"1\",\"1 K\"\r\n"
                                          "\"notes.exe.bak\",\"6001\",\"Console\",\"1\",\"1 K\"\r\n"
                                          "chrome.exe,\"7000\",\"Console\",\"1\",\"1 K\"\r\n"
                                          "\"Vpnhost.exe\",\"7001\",\"Console\",\"1\",\"1 K\"\n");
    EXPECT_EQ(toAppInfos(parseTasklist(output)),
              (std::vector<AppInfo>{{"my game.exe", "my game.exe", false},
                                    {"svchost.exe", "svchost.exe", true},
                                    {"telegram.exe", "telegram.exe", false},
                                    {"vpnhost.exe", "vpnhost.exe", true}}));
}

TEST(Autostart, ExecLineQuotesTheProgramPathAndAddsTheFlag)
{
    struct Case
    {
        const char* path;
        const char* exec;
    };
    for (const auto& c :
         {Case{"/opt/tovra/tunnel", R"("/opt/tovra/tunnel" --autostart)"},
          Case{"/home/user/My Apps/Tovra VPN/tunnel", R"("/home/user/My Apps/Tovra VPN/tunnel" --autostart)"},
          Case{"/opt/100%/a\"b$c`d\\e", R"("/opt/100%%/a\\"b\\$c\\`d\\\\e" --autostart)"}})
        EXPECT_EQ(autostartExec(QString::fromUtf8(c.path)), QString::fromUtf8(c.exec)) << c.path;
    EXPECT_EQ(autostartEntry(QStringLiteral("/opt/Tovra VPN/tunnel")),
              QStringLiteral("[Desktop Entry]\nType=Application\nName=Tovra VPN\n"
                             "Exec=\"/opt/Tovra VPN/tunnel\" --autostart\nX-GNOME-Autostart-enabled=true\n"));
}

TEST(ProcImage, ComesFromTheExecutableThenTheFirstArgumentAndKernelThreadsHaveNone)
{
    EXPECT_EQ(procImageName(QStringLiteral("/usr/bin/Telegram"), QByteArray("telegram\0-x\0", 12)),
              QStringLiteral("Telegram"));
    EXPECT_EQ(procImageName(QStringLiteral("/opt/app/vpnhost (deleted)"), {}), QStringLiteral("vpnhost"));
    EXPECT_EQ(procImageName({}, QByteArray("/usr/lib/firefox/firefox\0-P\0", 28)), QStringLiteral("firefox"));
    EXPECT_EQ(procImageName({}, {}), std::nullopt);
}

TEST(SystemPrograms, ProgramThatCannotStartIsRaised)
{
    auto run = started(runSystemProgram({QStringLiteral("/nonexistent/tasklist"), {}}));
    EXPECT_THROW(run.wait(), UserError);
    EXPECT_THROW(startSystemProgram({QStringLiteral("/nonexistent/xdg-open"), {}}), UserError);
}

TEST(SystemPrograms, RunGivesExitCodeAndBothOutputs)
{
    const auto result =
        started(runSystemProgram({QStringLiteral("sh"), {"-c", "echo out; echo err >&2; exit 3"}})).wait();
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.out, QStringLiteral("out\n"));
    EXPECT_EQ(result.err, QStringLiteral("err\n"));
}

#ifdef __linux__

TEST(LinuxSystem, AutostartEntryIsWrittenAndSwitchingOffTwiceIsQuiet)
{
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", QString::fromStdString((dir / "config").string()));
    auto platform = makeVpnPlatform();
    const QString exe = QStringLiteral("/opt/Tovra VPN/tunnel");
    started(platform->setAutoConnect(true, exe)).wait();
    const QString file = linux_system::autostartFile();
    EXPECT_EQ(file, QString::fromStdString((dir / "config" / "autostart" / "tovra-vpn.desktop").string()));
    EXPECT_EQ(QString::fromStdString(readFile(file.toStdString())), autostartEntry(exe));
    started(platform->setAutoConnect(false, exe)).wait();
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_NO_THROW(started(platform->setAutoConnect(false, exe)).wait());
}

TEST(LinuxSystem, AutostartThatCannotBeWrittenIsRaisedWithTheRussianText)
{
    TempDir dir;
    writeFile(dir / "config", "a file where a folder should be");
    ScopedEnv config("XDG_CONFIG_HOME", QString::fromStdString((dir / "config").string()));
    auto on = started(makeVpnPlatform()->setAutoConnect(true, QStringLiteral("/opt/tunnel")));
    try {
        on.wait();
        ADD_FAILURE() << "no error";
    } catch (const UserError& e) {
        EXPECT_TRUE(e.text().startsWith(QStringLiteral("Не удалось включить автозапуск: "))) << e.what();
    }
}

// A copy of sleep under a name no other process has, so the sweep touches nothing else.
class NamedSleeper
{
public:
    explicit NamedSleeper(const TempDir& dir)
        : name("tovra-sweep-" + std::to_string(::getpid())), path(dir / name)
    {
        std::filesystem::copy_file("/bin/sleep", path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        child = std::make_unique<ChildProcess>(std::vector<std::string>{path.string(), "30"},
                                               dir / "sleeper.log");
    }
    std::string name;
    std::filesystem::path path;
    std::unique_ptr<ChildProcess> child;
};

TEST(LinuxSystem, SweepKillsRunsOfTheProgramOnlyAndReportsThem)
{
    TempDir core, elsewhere;
    NamedSleeper ours(core);
    NamedSleeper sameName(elsewhere);  // another program that happens to have the host's name
    const QString program = QString::fromStdString(ours.path.string());
    ASSERT_TRUE(pumpUntil(
        [&] { return linux_system::runningImageNames().contains(QString::fromStdString(ours.name)); }));
    const auto report = linux_system::killRunsOf(program);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->contains(QString::number(ours.child->pid()))) << report->toStdString();
    EXPECT_FALSE(report->contains(QString::number(sameName.child->pid()))) << report->toStdString();
    EXPECT_TRUE(pumpUntil([&] { return !ours.child->running(); }));
    EXPECT_TRUE(sameName.child->running());
    EXPECT_EQ(linux_system::killRunsOf(program), std::nullopt);
}

TEST(LinuxSystem, SweepLeavesAnotherUsersRunOfTheSameProgram)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "starting a process as another user needs root";
    TempDir core;
    std::filesystem::permissions(core.path(), std::filesystem::perms(0755));
    NamedSleeper ours(core);
    std::filesystem::permissions(ours.path, std::filesystem::perms(0755));
    ChildProcess foreign(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ours.path.string(), "30"},
        core / "foreign.log");
    const QString exe = QStringLiteral("/proc/%1/exe").arg(foreign.pid());
    ASSERT_TRUE(
        pumpUntil([&] { return QFile::symLinkTarget(exe) == QString::fromStdString(ours.path.string()); }));
    const auto report = linux_system::killRunsOf(QString::fromStdString(ours.path.string()));
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->contains(QString::number(foreign.pid()))) << report->toStdString();
    EXPECT_TRUE(pumpUntil([&] { return !ours.child->running(); }));
    EXPECT_TRUE(foreign.running());
}

TEST(LinuxSystem, ProgramListHoldsRunningProgramsOnceInLowerCase)
{
    TempDir dir;
    NamedSleeper sleeper(dir);
    ASSERT_TRUE(pumpUntil(
        [&] { return linux_system::runningImageNames().contains(QString::fromStdString(sleeper.name)); }));
    const auto apps = started(makeVpnPlatform()->apps()).wait();
    const auto mine = std::count_if(apps.begin(), apps.end(), [&](const AppInfo& a) {
        return a.exe == QString::fromStdString(sleeper.name);
    });
    EXPECT_EQ(mine, 1);
    EXPECT_TRUE(std::is_sorted(apps.begin(), apps.end(),
                               [](const AppInfo& a, const AppInfo& b) { return a.title < b.title; }));
    for (const auto& app : apps)
        EXPECT_EQ(app.exe, app.exe.toLower());
}

TEST(LinuxSystem, NetAdminFileCapabilityIsRecognised)
{
    if (!haveProgram("setcap"))
        GTEST_SKIP() << "setcap (libcap2-bin) is not installed";
    TempDir dir;
    const auto file = dir / "host";
    std::filesystem::copy_file("/bin/true", file);
    EXPECT_FALSE(linux_system::hasNetAdminCapability(QString::fromStdString(file.string())));
    const auto set = runProgram({"setcap", "cap_net_admin+ep", file.string()});
    if (set.status != 0)
        GTEST_SKIP() << "cannot set file capabilities here: " << set.output;
    EXPECT_TRUE(linux_system::hasNetAdminCapability(QString::fromStdString(file.string())));
    runProgram({"setcap", "cap_net_raw+ep", file.string()});
    EXPECT_FALSE(linux_system::hasNetAdminCapability(QString::fromStdString(file.string())));
}

#endif

}  // namespace
}  // namespace tovra::test
