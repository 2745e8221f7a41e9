// The button, connecting, and keeping the connection alive: restart, switch servers, back off.

#include "app/state/app_state.h"

#include "app/links/links.h"

namespace tovra {

namespace {

constexpr int kSwitchLimit = 3;
constexpr int kRetryLimit = 12;

Millis backOff(int attempt)
{
    static constexpr int seconds[] = {30, 60, 120, 240};
    return Millis(1000LL * (attempt < 4 ? seconds[attempt] : 300));
}

// 30 с, 2 мин, and on the way down 1 мин 59 с.
QString delayText(Millis delay)
{
    const auto secs = (delay.count() + 999) / 1000;
    if (secs < 60)
        return QStringLiteral("%1 с").arg(secs);
    if (secs % 60 == 0)
        return QStringLiteral("%1 мин").arg(secs / 60);
    return QStringLiteral("%1 мин %2 с").arg(secs / 60).arg(secs % 60);
}

}  // namespace

QCoro::Task<void> AppState::toggle()
{
    if (!_coreRunning && _state != VpnState::connected && _state != VpnState::connecting) {
        co_await connect();
        co_return;
    }
    ++_connectSeq;
    _resetRecovery();
    _notice.reset();
    co_await _vpn.stop();
}

QCoro::Task<void> AppState::connect()
{
    ++_connectSeq;
    _resetRecovery();
    if (_advanced.autoBest && !_coreRunning)
        co_await _pickBest();
    _preferred = selected();
    if (const auto chosen = selected()) {
        const auto sub = _subscriptionOf(*chosen);
        if (sub && sub->url && _evicted.count(*sub->url)) {
            co_await _fetch(sub);
            co_await _save();
            _notify();
        }
    }
    _notice.reset();
    co_await _start();
}

QCoro::Task<void> AppState::_start()
{
    const auto params = _params();
    if (!params)
        throw UserError(QStringLiteral("Сначала добавьте подписку"));
    _error.reset();
    _activeConfig = params->config;
    co_await _clearLog();
    co_await _vpn.start(*params);
}

QCoro::Task<void> AppState::autostart()
{
    if (!_autoConnect || !selected())
        co_return;
    try {
        co_await connect();
    } catch (...) {
    }
}

void AppState::_onState(const VpnStateRecord& record)
{
    if (_state == VpnState::connected && record.state == VpnState::error)
        emit alert(QStringLiteral("Соединение потеряно"), record.error.value_or(QString()));
    _state = record.state;
    _error = record.error;
    _coreRunning = record.running;
    if (_coreRunning && !_activeConfig)
        if (const auto params = _params())
            _activeConfig = params->config;
    _followSession();
    _notify();
    if (_state == VpnState::connected)
        _resetRecovery();
    if (_state == VpnState::error)
        _detach(_onConnectError(record.error));
}

void AppState::_resetRecovery()
{
    _recoverySteps = 0;
    _retryCount = 0;
    _triedIds.clear();
    _retryTimer.reset();
    _retryAt.reset();
    _countdownTimer.stop();
}

QCoro::Task<void> AppState::_onConnectError(std::optional<QString> message)
{
    const auto failed = selected();
    if (_recovering || !message || !message->startsWith(QStringLiteral("Нет связи")) || !failed)
        co_return;
    _recovering = true;
    // A delay measured before the failure would show a dead server as a good one.
    if (_pings.erase(failed->id()) > 0)
        _notify();
    const int seq = _connectSeq;
    if (!_preferred)
        _preferred = failed;
    try {
        if (_recoverySteps == 0) {
            _recoverySteps = 1;
            _detach(refreshAll(true));
            co_await _start();
        } else {
            _triedIds.insert(failed->id());
            const auto sub = _subscriptionOf(*failed);
            ServerPtr next;
            if (static_cast<int>(_triedIds.size()) <= kSwitchLimit && sub) {
                const auto order = fallbackOrder(*failed, sub->servers, _pings, _triedIds);
                if (!order.empty())
                    next = order.front();
            }
            if (next) {
                ++_recoverySteps;
                _remember(next);
                co_await _save();
                _notice = QStringLiteral("«") + stripFlags(failed->name) +
                          QStringLiteral("» не отвечает — переключил на «") + stripFlags(next->name) +
                          QStringLiteral("»");
                _notify();
                emit alert(QStringLiteral("Сервер сменён"), *_notice);
                co_await _start();
            } else {
                _scheduleRetry(seq);
            }
        }
    } catch (...) {
    }
    _recovering = false;
}

void AppState::_scheduleRetry(int seq)
{
    _retryTimer.reset();
    if (_retryCount >= kRetryLimit) {
        _notice = QStringLiteral("Нет связи ни с одним сервером. Проверьте интернет и нажмите кнопку");
        _notify();
        return;
    }
    const Millis delay = backOff(_retryCount);
    ++_retryCount;
    _retryAt = _clock.now().addMSecs(delay.count());
    _showCountdown();
    _countdownTimer.startPeriodic(std::chrono::seconds(1), [this] { _showCountdown(); });
    _retryTimer = std::make_unique<Timer>(_clock);
    _retryTimer->startOnce(delay, [this, seq] { _detach(_retry(seq)); });
}

void AppState::_showCountdown()
{
    const Millis left(_retryAt ? _clock.now().msecsTo(*_retryAt) : 0);
    if (left <= Millis(0))
        return;
    _notice = QStringLiteral("Нет связи с серверами. Попробую снова через ") + delayText(left);
    _notify();
}

void AppState::retryNow()
{
    if (!_retryTimer || !_retryTimer->isActive())
        return;
    _retryTimer->stop();
    _detach(_retry(_connectSeq));
}

QCoro::Task<void> AppState::_retry(int seq)
{
    if (_connectSeq != seq || _state == VpnState::connected)
        co_return;
    _triedIds.clear();
    _recoverySteps = 1;
    _retryAt.reset();
    _countdownTimer.stop();
    if (_preferred) {
        const auto all = servers();
        const auto it =
            std::find_if(all.begin(), all.end(), [&](const auto& s) { return s->id() == _preferred->id(); });
        if (it != all.end())
            _remember(_preferred);
    }
    _notice.reset();
    _notify();
    try {
        co_await _start();
    } catch (...) {
    }
}

}  // namespace tovra
