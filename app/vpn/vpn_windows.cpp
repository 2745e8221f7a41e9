// Windows services: taskkill for the stale-host sweep, schtasks for the logon task, tasklist for the
// program list, rundll32 for links. Every program is started directly with its argument list.

#include <QDir>
#include <QSysInfo>

#include "app/vpn/vpn_platform.h"
#include "app/vpn/vpn_system.h"

namespace tovra {

namespace {

class WindowsPlatform final : public VpnPlatform
{
public:
    QString hostProgram(const QString& dir) const override
    {
        return QDir::toNativeSeparators(dir + QStringLiteral("/core/vpnhost.exe"));
    }

    QString logBase(const QString& dir) const override
    {
        const QString local = qEnvironmentVariable("LOCALAPPDATA");
        return local.isEmpty() ? dir : local;
    }

    QCoro::Task<std::optional<QString>> sweepStaleHosts(const QString&) override
    {
        const ProgramResult result = co_await runSystemProgram(staleHostSweep());
        if (result.exitCode != 0)
            co_return std::nullopt;
        co_return result.out;
    }

    std::optional<QString> tunnelBlocker(const QString&) const override { return std::nullopt; }

    QCoro::Task<void> setAutoConnect(bool on, QString exe) override
    {
        const ProgramResult result = co_await runSystemProgram(autostartTask(on, exe));
        if (on && result.exitCode != 0)
            throw UserError(autostartFailure(result.err));
    }

    QCoro::Task<std::vector<AppInfo>> apps() override
    {
        const ProgramResult result = co_await runSystemProgram(programList());
        co_return toAppInfos(parseTasklist(result.out));
    }

    QCoro::Task<void> openUrl(QString url) override
    {
        startSystemProgram(openUrlProgram(url));
        co_return;
    }

    DeviceInfo deviceInfo() const override
    {
        return {QStringLiteral("Windows"), QSysInfo::kernelVersion(), QSysInfo::machineHostName()};
    }

    QString network() const override { return QStringLiteral("Windows"); }
};

}  // namespace

std::unique_ptr<VpnPlatform> makeVpnPlatform()
{
    return std::make_unique<WindowsPlatform>();
}

}  // namespace tovra
