#pragma once

// The operating system under Vpn: the few things that differ between Windows and Linux. The host
// client and the tunnel control above it are written once; each platform file only runs programs and
// reads the system.

#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include <qcoro/qcorotask.h>

#include "app/model/models.h"

namespace tovra {

// What deviceInfo gives: the keys "os", "osVersion", "model", in that order.
struct DeviceInfo
{
    QString os;
    QString osVersion;
    QString model;
    bool operator==(const DeviceInfo&) const = default;
};

class VpnPlatform
{
public:
    virtual ~VpnPlatform() = default;

    // The host program beside the running executable, in dir's "core" folder.
    virtual QString hostProgram(const QString& dir) const = 0;
    // The folder under which "Tovra VPN" holds the logs.
    virtual QString logBase(const QString& dir) const = 0;
    // Kills hosts (runs of `hostProgram`) left over from an earlier run. Gives the system's report when
    // one was killed, none when there was nothing to kill or the sweep could not run.
    virtual QCoro::Task<std::optional<QString>> sweepStaleHosts(const QString& hostProgram) = 0;
    // Why the host cannot create a TUN adapter on this machine, if it cannot.
    virtual std::optional<QString> tunnelBlocker(const QString& hostProgram) const = 0;
    // Text addresses on the machine's network interfaces.
    virtual QStringList usedAddresses() const;

    // Logon start of the running program with " --autostart". Switching on throws UserError.
    virtual QCoro::Task<void> setAutoConnect(bool on, QString exe) = 0;
    virtual QCoro::Task<std::vector<AppInfo>> apps() = 0;
    virtual QCoro::Task<void> openUrl(QString url) = 0;
    virtual DeviceInfo deviceInfo() const = 0;
    virtual QString network() const = 0;
};

// This platform's implementation.
std::unique_ptr<VpnPlatform> makeVpnPlatform();

}  // namespace tovra
