#include "tests/vpn/vpn_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

namespace tovra::test {

ScopedEnv::ScopedEnv(const char* name, const std::optional<QString>& value) : _name(name)
{
    if (qEnvironmentVariableIsSet(name))
        _old = qgetenv(name);
    if (value)
        qputenv(name, value->toUtf8());
    else
        qunsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (_old)
        qputenv(_name.constData(), *_old);
    else
        qunsetenv(_name.constData());
}

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds guard)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > guard.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds span)
{
    pumpUntil([] { return false; }, span);
}

QString FakePlatform::logBase(const QString&) const
{
    return qEnvironmentVariable("LOCALAPPDATA");
}

QCoro::Task<std::optional<QString>> FakePlatform::sweepStaleHosts(const QString&)
{
    ++_setup->sweeps;
    co_return _setup->sweepReport;
}

VpnHarness::VpnHarness()
    : _local("LOCALAPPDATA", QString::fromStdString((dir / "local").string())),
      _script("FAKE_VPNHOST_SCRIPT", QString::fromStdString((dir / "script.txt").string())),
      _log("FAKE_VPNHOST_LOG", QString::fromStdString((dir / "requests.log").string())),
      _eof("FAKE_VPNHOST_ON_EOF", std::nullopt),
      _settings(QString::fromStdString((dir / "prefs.ini").string()), QSettings::IniFormat)
{
    setup->hostProgram = QStringLiteral(TOVRA_FAKE_VPNHOST);
}

VpnHarness::~VpnHarness()
{
    // End the host and let every waiting call finish, so no coroutine outlives the Vpn.
    if (_vpn) {
        auto down = started(_vpn->shutdown());
        clock.advance(Vpn::kShutdownLimit);
        down.wait();
        clock.advance(std::chrono::minutes(1));
        pumpFor(std::chrono::milliseconds(20));
    }
    _listener.reset();
    _vpn.reset();
}

Vpn& VpnHarness::vpn()
{
    if (!_vpn) {
        _vpn = std::make_unique<Vpn>(clock, _settings, QString::fromStdString(dir.path().string()),
                                     std::make_unique<FakePlatform>(setup), resolver);
        _listener = _vpn->states([this](const VpnStateRecord& r) { _records.push_back(r); });
    }
    return *_vpn;
}

void VpnHarness::script(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    writeFile(dir / "script.txt", text);
}

std::vector<Json> VpnHarness::hostRequests() const
{
    std::vector<Json> out;
    QFile file(QString::fromStdString((dir / "requests.log").string()));
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (const auto& line : file.readAll().split('\n')) {
        auto json = Json::parse(line.begin(), line.end(), nullptr, false);
        if (json.is_object())
            out.push_back(std::move(json));
    }
    return out;
}

std::vector<Json> VpnHarness::hostRequests(const std::string& cmd) const
{
    std::vector<Json> out;
    for (auto& request : hostRequests())
        if (request.value("cmd", std::string()) == cmd)
            out.push_back(request);
    return out;
}

int VpnHarness::hostStarts() const
{
    return QString::fromStdString(readFile(dir / "requests.log")).count(QStringLiteral("started\n"));
}

bool VpnHarness::waitForRequests(const std::string& cmd, std::size_t count)
{
    return pumpUntil([&] { return hostRequests(cmd).size() >= count; });
}

QStringList VpnHarness::appLog() const
{
    QFile file(QString::fromStdString((dir / "local" / "Tovra VPN" / "app.log").string()));
    QStringList lines;
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const auto& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        lines << line.section(QLatin1Char(' '), 1);
    return lines;
}

const std::vector<VpnStateRecord>& VpnHarness::records()
{
    pumpFor(std::chrono::milliseconds(0));
    QCoreApplication::processEvents();
    return _records;
}

void VpnHarness::barrier()
{
    started(vpn().version()).wait();
    QCoreApplication::processEvents();
}

std::string VpnHarness::tunConfig()
{
    return R"({"inbounds":[{"tag":"tun-in","protocol":"tun","settings":{}}],)"
           R"("outbounds":[{"tag":"proxy","protocol":"freedom"},{"tag":"direct","protocol":"freedom"}],)"
           R"("dns":{"servers":["1.1.1.1"]},"routing":{"rules":[{"type":"field","ip":["geoip:private"],"outboundTag":"direct"}]}})";
}

VpnStateRecord record(VpnState state, bool running, std::optional<QString> error)
{
    return {std::move(error), running, state};
}

}  // namespace tovra::test

namespace tovra {

void PrintTo(const VpnStateRecord& record, std::ostream* out)
{
    *out << "{" << vpnStateName(record.state).toStdString() << " running=" << record.running;
    if (record.error)
        *out << " \"" << record.error->toStdString() << "\"";
    *out << "}";
}

}  // namespace tovra
