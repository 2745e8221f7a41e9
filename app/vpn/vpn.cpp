#include "app/vpn/vpn.h"

#include <QCoreApplication>
#include <QDir>
#include <QNetworkInterface>
#include <QProcess>

namespace tovra {

QStringList VpnPlatform::usedAddresses() const
{
    QStringList used;
    for (const auto& address : QNetworkInterface::allAddresses())
        used << address.toString();
    return used;
}

Vpn::Vpn(Clock& clock, QSettings& settings, QString dir, std::unique_ptr<VpnPlatform> platform,
         Resolver& resolver)
    : _clock(clock), _settings(settings), _dir(std::move(dir)), _platform(std::move(platform)),
      _resolver(resolver), _hostProgram(_platform->hostProgram(_dir)), _timer(clock),
      _ctrl(std::make_shared<detail::StateChannel>())
{
}

Vpn::~Vpn()
{
    for (const auto& [id, pending] : _pending)
        _clock.cancel(pending.limit);
    if (_proc) {
        QObject::disconnect(_proc.get(), nullptr, &_context, nullptr);
        _proc->kill();
        _proc->waitForFinished(2000);
    }
}

QCoro::Task<void> Vpn::setAutoConnect(bool on)
{
    co_await _platform->setAutoConnect(on, QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
}

QCoro::Task<std::vector<AppInfo>> Vpn::apps()
{
    co_return co_await _platform->apps();
}

QCoro::Task<void> Vpn::openUrl(QString url)
{
    co_await _platform->openUrl(url);
}

DeviceInfo Vpn::deviceInfo() const
{
    return _platform->deviceInfo();
}

QString Vpn::network() const
{
    return _platform->network();
}

}  // namespace tovra
