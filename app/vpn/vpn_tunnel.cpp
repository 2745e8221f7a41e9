// Tunnel control: bringing the tunnel up and down, the health tick, the state events, and the
// requests that go through the host (probe, fetch) or around it (ping).

#include "app/vpn/vpn.h"

#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QTcpSocket>

#include "app/vpn/vpn_config.h"
#include "app/vpn/vpn_reply.h"
#include "engine/common/outside_json.h"

namespace tovra {

namespace {

const QString kNoLink = QStringLiteral("Нет связи с сервером — пробую снова");

// Requests are built outside the coroutines: g++ 12 cannot keep braced JSON literals in a frame.
Json withTimeout(Json request, int ms)
{
    request["timeout"] = ms;
    return request;
}

// The host reads the configuration from a text field of the request.
Json startRequest(const Json& config)
{
    Json request = hostRequest("start");
    request["config"] = config.dump();
    return request;
}

Json probeRequest(const QString& config)
{
    Json request = hostRequest("probe");
    request["config"] = toJson(config);
    return withTimeout(std::move(request), 5000);
}

Json fetchRequest(const QString& url, const std::map<QString, QString>& headers)
{
    Json sent = Json::object();
    for (const auto& [name, value] : headers)
        sent[name.toStdString()] = toJson(value);
    Json request = hostRequest("fetch");
    request["url"] = toJson(url);
    request["headers"] = sent.dump();
    return withTimeout(std::move(request), 15000);
}

}  // namespace

VpnStateListener::VpnStateListener(std::weak_ptr<detail::StateChannel> channel,
                                   std::function<void(const VpnStateRecord&)> onRecord)
    : _channel(std::move(channel)), _onRecord(std::move(onRecord))
{
}

VpnStateListener::~VpnStateListener()
{
    if (auto channel = _channel.lock())
        std::erase(channel->listeners, this);
}

void VpnStateListener::_post(const VpnStateRecord& record)
{
    QMetaObject::invokeMethod(
        &_context, [this, record] { _onRecord(record); }, Qt::QueuedConnection);
}

std::unique_ptr<VpnStateListener> Vpn::states(std::function<void(const VpnStateRecord&)> onRecord)
{
    std::unique_ptr<VpnStateListener> listener(new VpnStateListener(_ctrl, std::move(onRecord)));
    listener->_post(current());
    _ctrl->listeners.push_back(listener.get());
    return listener;
}

void Vpn::_emit(VpnState state, std::optional<QString> error, std::optional<bool> running)
{
    _log(QStringLiteral("state %1 running=%2 %3")
             .arg(vpnStateName(state),
                  running.value_or(_running) ? QStringLiteral("true") : QStringLiteral("false"),
                  error.value_or(QString())));
    _state = state;
    _error = std::move(error);
    if (running)
        _running = *running;
    const VpnStateRecord record = current();
    for (auto* listener : _ctrl->listeners)
        listener->_post(record);
}

QCoro::Task<void> Vpn::saveParams(TunnelParams params)
{
    Json apps = Json::array();
    for (const auto& app : params.apps)
        apps.push_back(toJson(app));
    Json saved = Json::object();
    saved["name"] = toJson(params.name);
    saved["config"] = params.config.dump(2);
    saved["appsMode"] = toJson(params.appsMode);
    saved["apps"] = apps;
    _settings.setValue(QStringLiteral("winParams"), QString::fromStdString(saved.dump()));
    _settings.sync();
    co_return;
}

QCoro::Task<bool> Vpn::start(TunnelParams params)
{
    co_await saveParams(params);
    const auto gen = ++_gen;
    _timer.stop();
    _emit(VpnState::connecting);

    // The sweep of stale hosts inside _core must end before the addresses in use are listed: a killed
    // host's adapter would otherwise still count.
    co_await _core();
    // A stop or a newer start that came while the host was starting must not find a tunnel sent up
    // behind its back: with no host yet, that stop had nothing to tell.
    if (_gen != gen)
        co_return true;
    const QString gateway = pickGateway(_platform->usedAddresses());
    if (gateway != gatewayCandidates().front())
        _log(QStringLiteral("адрес %1 занят, беру %2").arg(gatewayCandidates().front(), gateway));
    const Json config =
        adaptConfig(std::move(params.config), params.appsMode, params.apps, gateway, logDir());

    // A host that cannot make the adapter would hang or fail obscurely; say why instead.
    const auto blocker = hasTunInbound(config) ? _platform->tunnelBlocker(_hostProgram) : std::nullopt;
    Reply reply;
    _tunnelAsked = _tunnelAsked || !blocker;
    if (blocker)
        reply = madeUpReply(blocker->toUtf8().constData());
    else
        reply = co_await _call(startRequest(config));
    const bool ok = isOk(reply);
    _log(QStringLiteral("start: ok=%1 %2")
             .arg(ok ? QStringLiteral("true") : QStringLiteral("false"), textField(reply, "error")));
    if (_gen != gen)
        co_return true;
    if (!ok) {
        _emit(VpnState::error, QStringLiteral("Не удалось запустить VPN: ") + textField(reply, "error"),
              false);
        co_return true;
    }
    _emit(VpnState::connecting, std::nullopt, true);

    bool passed = co_await _check();
    if (!passed)
        passed = co_await _check();
    if (_gen != gen)
        co_return true;
    if (!passed) {
        _emit(VpnState::error, kNoLink);
        co_return true;
    }
    _fails = 0;
    _emit(VpnState::connected);
    _timer.startPeriodic(kHealthPeriod, [this, gen] { auto tick = _tick(gen); });
    co_return true;
}

QCoro::Task<bool> Vpn::_check()
{
    const Reply reply = co_await _call(withTimeout(hostRequest("check"), 8000));
    co_return isOk(reply);
}

QCoro::Task<void> Vpn::_tick(std::uint64_t gen)
{
    bool passed = false;
    try {
        passed = co_await _check();
    } catch (...) {
        // A host that cannot be started again is a failed check like any other.
    }
    if (_gen != gen)
        co_return;
    if (passed) {
        _fails = 0;
        if (_state == VpnState::error)
            _emit(VpnState::connected);
    } else if (++_fails >= 3 && _state != VpnState::error) {
        _emit(VpnState::error, kNoLink);
    }
}

QCoro::Task<void> Vpn::stop()
{
    ++_gen;
    _timer.stop();
    // Without a host nothing is up, unless a host died with a tunnel: the one started for this stop
    // removes what that one left.
    if (_proc || _tunnelAsked) {
        Reply reply;
        try {
            reply = co_await _call(hostRequest("stop"));
        } catch (...) {
            // A host program that cannot be started now cannot lift anything either.
        }
        if (isOk(reply))
            _tunnelAsked = false;
    }
    _emit(VpnState::disconnected, std::nullopt, false);
}

QCoro::Task<bool> Vpn::_waitForExit(QProcess* process, std::optional<std::chrono::milliseconds> limit)
{
    if (process->state() == QProcess::NotRunning)
        co_return true;
    auto exited = std::make_shared<Completion<bool>>();
    QObject::connect(process, &QProcess::finished, process, [exited] { exited->set(true); });
    const auto timer = limit ? _clock.schedule(*limit, [exited] { exited->set(false); }) : Clock::TimerId(0);
    const bool result = co_await *exited;
    if (limit)
        _clock.cancel(timer);
    co_return result;
}

QCoro::Task<void> Vpn::shutdown()
{
    if (!_proc)
        co_return;
    ++_gen;
    _timer.stop();
    _running = false;
    QPointer<QProcess> process = _proc.get();
    process->closeWriteChannel();
    if (co_await _waitForExit(process, kShutdownLimit) || !process)
        co_return;
    process->kill();
    co_await _waitForExit(process, std::nullopt);
}

QCoro::Task<int> Vpn::probe(QString config)
{
    const Reply reply = co_await _call(probeRequest(config));
    const auto ms = intField(reply, "ms");
    if (isOk(reply))
        co_return int(ms.value_or(0));
    co_return int(ms.value_or(-2));
}

QCoro::Task<int> Vpn::ping(QString host, int port)
{
    const qint64 started = _clock.monotonicMs();
    // The name is looked up here, not by the socket, so the lookup goes through the app's resolver;
    // it counts towards the time and the limit.
    QHostAddress target(host);
    if (target.isNull()) {
        const auto found = co_await lookupWithin(_resolver, _clock, host, kPingLimit);
        const auto address = found ? preferIpv4(found->addresses) : std::nullopt;
        if (!address)
            co_return -1;
        target = *address;
    }
    const Millis left = kPingLimit - Millis(_clock.monotonicMs() - started);
    QTcpSocket socket;
    auto elapsed = std::make_shared<Completion<int>>();
    QObject::connect(&socket, &QTcpSocket::connected, &socket,
                     [this, started, elapsed] { elapsed->set(int(_clock.monotonicMs() - started)); });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &socket, [elapsed] { elapsed->set(-1); });
    const auto limit = _clock.schedule(left, [elapsed] { elapsed->set(-1); });
    socket.connectToHost(target, quint16(port));
    const int result = co_await *elapsed;
    _clock.cancel(limit);
    socket.abort();
    co_return result;
}

QCoro::Task<std::optional<TunnelTraffic>> Vpn::traffic()
{
    if (!_running)
        co_return std::nullopt;
    const Reply reply = co_await _call(hostRequest("traffic"), kPingLimit);
    if (!isOk(reply))
        co_return std::nullopt;
    const Json result = parseOutsideJsonOrDiscard<Json>(textField(reply, "result").toStdString());
    const auto up = result.is_object() ? intField(result, "up") : std::nullopt;
    const auto down = result.is_object() ? intField(result, "down") : std::nullopt;
    if (!up || !down)
        co_return std::nullopt;
    co_return TunnelTraffic{*up, *down};
}

QCoro::Task<std::optional<ViaVpnResponse>> Vpn::fetchViaVpn(QString url, std::map<QString, QString> headers)
{
    if (!_running)
        co_return std::nullopt;
    const Reply reply = co_await _call(fetchRequest(url, headers));
    if (!isOk(reply))
        co_return std::nullopt;
    const Json result = parseOutsideJsonOrDiscard<Json>(textField(reply, "result").toStdString());
    if (!result.is_object() || !intField(result, "status"))
        co_return std::nullopt;
    ViaVpnResponse response;
    response.status = int(*intField(result, "status"));
    response.body = textField(result, "body");
    if (const auto it = result.find("headers"); it != result.end() && it->is_object())
        for (const auto& [name, value] : it->items())
            if (value.is_string())
                response.headers[QString::fromStdString(name)] = qstr(value);
    co_return response;
}

}  // namespace tovra
