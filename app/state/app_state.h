#pragma once

// AppState: everything the screens show and everything the app keeps between runs. One instance per
// process; every change ends with changed() ("notify"), emitted synchronously.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSettings>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/model/brand.h"
#include "app/model/models.h"
#include "app/platform/clock.h"
#include "app/platform/http.h"
#include "app/vpn/vpn.h"

namespace tovra {

// What a subscription fetch gives: body text, lower-case headers, status.
struct FetchResult
{
    QString body;
    std::map<QString, QString> headers;
    int status = 0;
};

// Where the app finds what lies outside it; tests pass local ones.
struct AppEnvironment
{
    Brand brand;
    QString assetsDir;  // folder holding "routing_ru.json"
    std::function<bool()> platformIsDark = [] { return false; };
};

// The running session while connected: since when, what went through the tunnel and how fast now.
struct SessionFigures
{
    QDateTime since;
    TunnelTraffic traffic;
    qint64 upRate = 0;  // bytes per second over the last sample
    qint64 downRate = 0;
    bool operator==(const SessionFigures&) const = default;
};

namespace test {
struct AppStateTestAccess;
}

class AppState : public QObject
{
    Q_OBJECT

public:
    AppState(Clock& clock, QSettings& settings, Vpn& vpn, QNetworkAccessManager& network, AppEnvironment env);
    ~AppState() override;

    // --- what the screens read ---
    const std::vector<std::shared_ptr<Subscription>>& subs() const { return _subs; }
    const SplitSettings& split() const { return _split; }
    const AdvancedSettings& advanced() const { return _advanced; }
    const QString& theme() const { return _theme; }
    bool autoConnect() const { return _autoConnect; }
    bool devMenu() const { return _devMenu; }
    bool showFps() const { return _showFps; }
    bool pinging() const { return _pinging; }
    VpnState state() const { return _state; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& notice() const { return _notice; }
    const std::optional<UpdateInfo>& update() const { return _update; }
    const std::map<QString, int>& pings() const { return _pings; }
    // When the waiting retry starts, while one waits; the notice counts down to it every second.
    const std::optional<QDateTime>& retryAt() const { return _retryAt; }
    // The figures of the session, while connected.
    const std::optional<SessionFigures>& session() const { return _session; }

    // --- getters ---
    std::vector<ServerPtr> servers() const;
    ServerPtr selected() const;
    std::optional<RoutingProfile> routing() const;
    bool isDark() const;

    // --- persistence and settings ---
    QCoro::Task<void> load();
    QCoro::Task<void> select(ServerPtr server);
    QCoro::Task<void> remove(const Subscription* subscription);
    QCoro::Task<void> setSplit(SplitSettings value);
    QCoro::Task<void> setAdvanced(AdvancedSettings value);
    QCoro::Task<void> setTheme(QString value);
    QCoro::Task<void> setAutoConnect(bool value);
    QCoro::Task<void> setDevMenu(bool value);
    QCoro::Task<void> setShowFps(bool value);
    void onResume();

    // --- subscriptions ---
    QCoro::Task<std::optional<QString>> refreshAll(bool force = false);
    QCoro::Task<void> refresh(std::shared_ptr<Subscription> subscription);
    QCoro::Task<std::shared_ptr<Subscription>> add(QString text);

    // --- connection ---
    QCoro::Task<void> toggle();
    QCoro::Task<void> connect();
    QCoro::Task<void> autostart();
    // Starts the waiting retry at once; nothing when none waits.
    void retryNow();

    // --- latency ---
    QCoro::Task<void> pingAll();
    QCoro::Task<std::optional<int>> measure(ServerPtr server);
    QCoro::Task<std::optional<int>> tunnelDelay();

    // --- updates and support ---
    QCoro::Task<void> checkForUpdate();
    QCoro::Task<QString> checkForUpdateNow();
    QCoro::Task<void> openUpdate();
    QCoro::Task<void> dismissUpdate();
    QCoro::Task<QString> supportReport();
    QCoro::Task<QString> sendReport(QString text, QString comment);
    QCoro::Task<QString> readLog();

    // Work started without waiting for it (refreshes, sweeps, recovery steps) that has not ended yet.
    int backgroundTasks() const { return _background; }

    Clock& clock() const { return _clock; }
    Vpn& vpn() const { return _vpn; }

signals:
    void changed();
    // Something worth a notice outside the window (the tray's balloon): the connection was lost, or the
    // app switched to another server.
    void alert(const QString& title, const QString& text);

private:
    friend struct test::AppStateTestAccess;

    QCoro::Task<void> _save();
    QCoro::Task<void> _saveNativeParams();
    std::optional<TunnelParams> _params() const;
    void _remember(const ServerPtr& server);
    QCoro::Task<void> _fetch(std::shared_ptr<Subscription> subscription, bool background = false);
    QCoro::Task<FetchResult> _get(QString url, bool background = false);
    HttpHeaders _headers(bool background) const;
    QCoro::Task<void> _afterRefresh();
    QCoro::Task<void> _onEvicted(std::shared_ptr<Subscription> subscription);
    QCoro::Task<void> _start();
    void _onState(const VpnStateRecord& record);
    QCoro::Task<void> _onConnectError(std::optional<QString> message);
    void _resetRecovery();
    void _scheduleRetry(int seq);
    void _showCountdown();
    // Starts or ends the session figures as the state enters or leaves "connected".
    void _followSession();
    QCoro::Task<void> _sampleTraffic();
    QCoro::Task<std::optional<int>> _plainPing(ServerPtr server);
    QCoro::Task<void> _pickBest();
    QCoro::Task<void> _clearLog();
    QString _logFile() const;
    QCoro::Task<void> _refreshThenPing();
    void _readState(const QString& text);
    QCoro::Task<void> _pingWorker(std::shared_ptr<std::vector<ServerPtr>> queue, bool large);
    QCoro::Task<void> _retry(int seq);

    void _notify() { emit changed(); }
    // Starts work nobody waits for; its failure is dropped, and it is counted while it runs.
    template <class T>
    void _detach(QCoro::Task<T> task)
    {
        ++_background;
        _detached(this, std::move(task));
    }
    template <class T>
    static QCoro::Task<void> _detached(AppState* self, QCoro::Task<T> task)
    {
        try {
            co_await std::move(task);
        } catch (...) {
        }
        --self->_background;
    }
    std::shared_ptr<Subscription> _subscriptionOf(const Server& server) const;

    // --- fields ---
    // Shared, so a fetch still under way keeps its subscription alive even if the user removes it.
    std::vector<std::shared_ptr<Subscription>> _subs;
    std::optional<QString> _selectedId;
    std::optional<QString> _selectedName;
    SplitSettings _split;
    bool _autoConnect = false;
    QString _theme = QStringLiteral("dark");
    AdvancedSettings _advanced;
    bool _devMenu = false;
    std::optional<UpdateInfo> _update;
    int _skipUpdate = 0;
    QDateTime _updateCheckedAt = QDateTime(QDate(2000, 1, 1), QTime(0, 0));
    bool _showFps = false;
    QString _hwid;
    std::map<QString, QString> _device;
    std::optional<RoutingProfile> _builtinRouting;
    VpnState _state = VpnState::disconnected;
    std::optional<QString> _error;
    std::optional<QString> _notice;
    std::set<QString> _evicted;
    bool _coreRunning = false;
    std::map<QString, int> _pings;
    std::map<QString, QString> _pingErrors;
    bool _pinging = false;
    std::optional<Json> _activeConfig;
    int _recoverySteps = 0;
    bool _recovering = false;
    int _connectSeq = 0;
    std::set<QString> _triedIds;
    ServerPtr _preferred;
    std::unique_ptr<Timer> _retryTimer;
    int _retryCount = 0;
    std::optional<QDateTime> _retryAt;
    std::optional<SessionFigures> _session;
    // Set when the stored state could not be read whole; the unreadable text is kept under
    // "stateUnreadable" in the preferences.
    std::optional<QString> _loadProblem;

    Clock& _clock;
    QSettings& _settings;
    Vpn& _vpn;
    QNetworkAccessManager& _network;
    AppEnvironment _env;
    std::unique_ptr<VpnStateListener> _stateListener;
    Timer _refreshTimer;
    Timer _countdownTimer;
    Timer _sessionTimer;
    qint64 _sampledAt = 0;  // monotonic milliseconds of the last traffic sample
    int _background = 0;
};

// Random version-4 UUID text from a secure source.
QString _uuid();
// "base64:" values decoded as UTF-8; anything else (or what does not decode) unchanged.
QString _decodeHeader(const QString& value);

}  // namespace tovra
