// Linux counterparts of the Windows services: /proc for the program list and the stale-host sweep, an
// XDG autostart entry for the logon start, xdg-open for links.

#include "app/vpn/vpn_linux.h"

#include <csignal>

#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSysInfo>

#include "app/vpn/vpn_platform.h"
#include "app/vpn/vpn_system.h"

namespace tovra {

namespace linux_system {

namespace {

constexpr int kNetAdmin = 12;           // CAP_NET_ADMIN
constexpr quint32 kCapEffective = 0x1;  // VFS_CAP_FLAGS_EFFECTIVE

QString envOr(const char* name, const QString& fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

std::optional<QString> imageOf(const QString& pid)
{
    const QString proc = QStringLiteral("/proc/") + pid;
    QFile cmdline(proc + QStringLiteral("/cmdline"));
    const QByteArray args = cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll() : QByteArray();
    return procImageName(QFile::symLinkTarget(proc + QStringLiteral("/exe")), args);
}

template <typename F>
void forEachProcess(F&& visit)
{
    const auto pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const auto& pid : pids) {
        bool numeric = false;
        const qint64 value = pid.toLongLong(&numeric);
        if (numeric)
            if (const auto image = imageOf(pid))
                visit(value, *image);
    }
}

quint32 le32(const char* bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}

}  // namespace

OrderedSet runningImageNames()
{
    OrderedSet names;
    forEachProcess([&](qint64, const QString& image) { names.insert(image.toLower()); });
    return names;
}

std::optional<QString> killRunsOf(const QString& program)
{
    QStringList killed;
    const qint64 self = getpid();
    const QString target = QFileInfo(program).canonicalFilePath();
    forEachProcess([&](qint64 pid, const QString& name) {
        const QFileInfo proc(QStringLiteral("/proc/%1").arg(pid));
        if (pid == self || target.isEmpty() || proc.ownerId() != ::geteuid() ||
            QFile::symLinkTarget(proc.filePath() + QStringLiteral("/exe")) != target)
            return;
        if (::kill(pid_t(pid), SIGKILL) == 0)
            killed << QStringLiteral("\"%1\" PID %2").arg(name).arg(pid);
    });
    if (killed.isEmpty())
        return std::nullopt;
    return killed.join(QLatin1Char('\n'));
}

bool hasNetAdminCapability(const QString& file)
{
    char data[24] = {};
    const auto size = getxattr(QFile::encodeName(file).constData(), "security.capability", data, sizeof data);
    if (size < 12)
        return false;
    return (le32(data) & kCapEffective) && (le32(data + 4) & (1u << kNetAdmin));
}

QString autostartFile()
{
    const QString config = envOr("XDG_CONFIG_HOME", QDir::homePath() + QStringLiteral("/.config"));
    return config + QStringLiteral("/autostart/tovra-vpn.desktop");
}

}  // namespace linux_system

namespace {

class LinuxPlatform final : public VpnPlatform
{
public:
    QString hostProgram(const QString& dir) const override { return dir + QStringLiteral("/core/vpnhost"); }

    QString logBase(const QString&) const override
    {
        if (const QString local = qEnvironmentVariable("LOCALAPPDATA"); !local.isEmpty())
            return local;
        const QString state = qEnvironmentVariable("XDG_STATE_HOME");
        return state.isEmpty() ? QDir::homePath() + QStringLiteral("/.local/state") : state;
    }

    QCoro::Task<std::optional<QString>> sweepStaleHosts(const QString& hostProgram) override
    {
        co_return linux_system::killRunsOf(hostProgram);
    }

    std::optional<QString> tunnelBlocker(const QString& hostProgram) const override
    {
        if (geteuid() == 0 || linux_system::hasNetAdminCapability(hostProgram))
            return std::nullopt;
        return QStringLiteral("у ядра нет права CAP_NET_ADMIN для создания сетевого адаптера "
                              "(выполните scripts/grant-host-caps)");
    }

    QCoro::Task<void> setAutoConnect(bool on, QString exe) override
    {
        const QString path = linux_system::autostartFile();
        if (!on) {
            QFile::remove(path);
            co_return;
        }
        QDir().mkpath(QFileInfo(path).absolutePath());
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(autostartEntry(exe).toUtf8()) < 0 ||
            !file.commit())
            throw UserError(autostartFailure(file.errorString()));
    }

    QCoro::Task<std::vector<AppInfo>> apps() override
    {
        co_return toAppInfos(linux_system::runningImageNames());
    }

    QCoro::Task<void> openUrl(QString url) override
    {
        startSystemProgram({QStringLiteral("xdg-open"), {url}});
        co_return;
    }

    DeviceInfo deviceInfo() const override
    {
        return {QStringLiteral("Linux"), QSysInfo::prettyProductName(), QSysInfo::machineHostName()};
    }

    QString network() const override { return QStringLiteral("Linux"); }
};

}  // namespace

std::unique_ptr<VpnPlatform> makeVpnPlatform()
{
    return std::make_unique<LinuxPlatform>();
}

}  // namespace tovra
