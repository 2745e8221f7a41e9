#pragma once

// Vpn: the app's one entry point to VPN control. It owns the host process (vpnhost), talks to it in
// JSON lines matched by id, brings the tunnel up and down, watches its health every 20 s, and tells
// listeners about every change of the connection state. One event loop, no threads: overlapping
// operations are told apart by the generation counter _gen alone.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "app/model/models.h"
#include "app/platform/clock.h"
#include "app/platform/resolver.h"
#include "app/vpn/vpn_completion.h"
#include "app/vpn/vpn_platform.h"

class QProcess;

namespace tovra {

// One element of the state stream.
struct VpnStateRecord
{
    std::optional<QString> error;
    bool running = false;
    VpnState state = VpnState::disconnected;
    bool operator==(const VpnStateRecord&) const = default;
};

// What start needs and saveParams stores.
struct TunnelParams
{
    QStringList apps;  // program image names
    QString appsMode;  // "off", "bypass" or "only"
    Json config;       // engine configuration
    QString name;      // server display name
};

// An HTTP response fetched through the tunnel.
struct ViaVpnResponse
{
    QString body;
    std::map<QString, QString> headers;
    int status = 0;
    bool operator==(const ViaVpnResponse&) const = default;
};

// Bytes through the tunnel's servers since it started.
struct TunnelTraffic
{
    qint64 up = 0;
    qint64 down = 0;
    bool operator==(const TunnelTraffic&) const = default;
};

// A listener of the state stream. It first gets the current record, then every later one, always
// from the event loop after the emitting call has returned; destroying it stops the delivery.
class VpnStateListener;
namespace test {
struct VpnTestAccess;
}
namespace detail {
struct StateChannel;
}

class VpnStateListener
{
public:
    ~VpnStateListener();
    VpnStateListener(const VpnStateListener&) = delete;
    VpnStateListener& operator=(const VpnStateListener&) = delete;

private:
    friend class Vpn;
    VpnStateListener(std::weak_ptr<detail::StateChannel> channel,
                     std::function<void(const VpnStateRecord&)> onRecord);
    void _post(const VpnStateRecord& record);

    std::weak_ptr<detail::StateChannel> _channel;
    std::function<void(const VpnStateRecord&)> _onRecord;
    QObject _context;  // deliveries still queued die with it
};

namespace detail {
// Where every state event goes: the live listeners.
struct StateChannel
{
    std::vector<VpnStateListener*> listeners;
};
}  // namespace detail

class Vpn
{
public:
    using Reply =
        Json;  // a decoded host reply: "id", "ok" and where present "error", "ms", "result", "running"

    static constexpr std::chrono::milliseconds kCallLimit{20000};
    static constexpr std::chrono::milliseconds kHealthPeriod{20000};
    static constexpr std::chrono::milliseconds kSweepPause{800};
    static constexpr std::chrono::milliseconds kShutdownLimit{12000};
    static constexpr std::chrono::milliseconds kPingLimit{3000};

    // dir is the folder of the running executable (the shell program); the host program and, without
    // LOCALAPPDATA, the logs are found from it. settings is the app's preference store. resolver answers
    // the app's own name lookups (plain pings, probe addresses).
    Vpn(Clock& clock, QSettings& settings, QString dir,
        std::unique_ptr<VpnPlatform> platform = makeVpnPlatform(), Resolver& resolver = Resolver::system());
    ~Vpn();
    Vpn(const Vpn&) = delete;
    Vpn& operator=(const Vpn&) = delete;

    // Tunnel control. start gives true whenever it returns; failures arrive as state records.
    QCoro::Task<bool> start(TunnelParams params);
    QCoro::Task<void> stop();
    // On app exit: ends the host (closes its input, kills it after 12 s) without a state event.
    QCoro::Task<void> shutdown();
    std::unique_ptr<VpnStateListener> states(std::function<void(const VpnStateRecord&)> onRecord);
    VpnStateRecord current() const { return {_error, _running, _state}; }

    // Milliseconds to a server through a throw-away engine instance, -1 (no answer) or -2 (unusable).
    QCoro::Task<int> probe(QString config);
    // Milliseconds of a plain TCP connect from the app, or -1.
    QCoro::Task<int> ping(QString host, int port);
    // HTTP GET through the running tunnel; none when no tunnel runs or the host reports a failure.
    QCoro::Task<std::optional<ViaVpnResponse>> fetchViaVpn(QString url, std::map<QString, QString> headers);
    // The running tunnel's traffic; none when no tunnel runs or the host cannot tell.
    QCoro::Task<std::optional<TunnelTraffic>> traffic();
    QCoro::Task<void> saveParams(TunnelParams params);
    QCoro::Task<QString> version();

    // System services.
    QCoro::Task<void> setAutoConnect(bool on);
    QCoro::Task<std::vector<AppInfo>> apps();
    QCoro::Task<void> openUrl(QString url);
    DeviceInfo deviceInfo() const;
    QString network() const;
    Resolver& resolver() const { return _resolver; }

    QString logDir() const;  // created on every read
    const QString& dir() const { return _dir; }

private:
    friend struct test::VpnTestAccess;

    struct Pending
    {
        std::shared_ptr<Completion<Reply>> reply;
        Clock::TimerId limit = 0;
    };

    // Host process client.
    QCoro::Task<void> _core();
    QCoro::Task<void> _launch();
    QCoro::Task<Reply> _call(Json request, std::chrono::milliseconds limit = kCallLimit);
    void _onStdout();
    void _onStderr();
    void _onExit(QProcess* process);
    void _log(const QString& text) const;

    // Tunnel control.
    void _emit(VpnState state, std::optional<QString> error = std::nullopt,
               std::optional<bool> running = std::nullopt);
    QCoro::Task<bool> _check();
    QCoro::Task<void> _tick(std::uint64_t gen);
    QCoro::Task<bool> _waitForExit(QProcess* process, std::optional<std::chrono::milliseconds> limit);

    Clock& _clock;
    QSettings& _settings;
    QString _dir;
    std::unique_ptr<VpnPlatform> _platform;
    Resolver& _resolver;
    QString _hostProgram;

    std::unique_ptr<QProcess> _proc;
    QByteArray _stdout;                                         // an unfinished line of host output
    std::shared_ptr<Completion<std::exception_ptr>> _starting;  // the host start that callers share
    qint64 _seq = 0;
    std::map<qint64, Pending> _pending;

    VpnState _state = VpnState::disconnected;
    std::optional<QString> _error;
    bool _running = false;
    // A host was asked to start a tunnel and none has confirmed a stop since: a host that died
    // meanwhile may have left the machine's traffic blocked, so a stop then starts one to lift it.
    bool _tunnelAsked = false;
    std::uint64_t _gen = 0;
    Timer _timer;
    int _fails = 0;
    std::shared_ptr<detail::StateChannel> _ctrl;
    QObject _context;  // receiver of the host process's signals; gone with the Vpn
};

}  // namespace tovra
