// The button, connecting, and keeping the connection alive: restart, switch servers, back off.

#include "app/state/app_state.h"

#include "app/links/links.h"

namespace tovra {

namespace {

constexpr int kSwitchLimit = 3;
constexpr int kRetryLimit = 12;

Millis backOff(int retryCount)
{
    static constexpr int seconds[] = {30, 60, 120, 240};
    return Millis(1000LL * (retryCount < 4 ? seconds[retryCount] : 300));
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
    if (!coreRunning && state != VpnState::connected && state != VpnState::connecting) {
        co_await connect();
        co_return;
    }
    ++connectSeq;
    _resetRecovery();
    notice.reset();
    co_await _vpn.stop();
}

QCoro::Task<void> AppState::connect()
{
    ++connectSeq;
    _resetRecovery();
    if (advanced.autoBest && !coreRunning)
        co_await _pickBest();
    preferred = selected();
    if (const auto chosen = selected()) {
        const auto sub = _subscriptionOf(*chosen);
        if (sub && sub->url && evicted.count(*sub->url)) {
            co_await _fetch(sub);
            co_await _save();
            _notify();
        }
    }
    notice.reset();
    co_await _start();
}

QCoro::Task<void> AppState::_start()
{
    const auto params = _params();
    if (!params)
        throw UserError(QStringLiteral("Сначала добавьте подписку"));
    error.reset();
    activeConfig = params->config;
    co_await _clearLog();
    co_await _vpn.start(*params);
}

QCoro::Task<void> AppState::autostart()
{
    if (!autoConnect || !selected())
        co_return;
    try {
        co_await connect();
    } catch (...) {
    }
}

void AppState::_onState(const VpnStateRecord& record)
{
    if (state == VpnState::connected && record.state == VpnState::error)
        emit alert(QStringLiteral("Соединение потеряно"), record.error.value_or(QString()));
    state = record.state;
    error = record.error;
    coreRunning = record.running;
    if (coreRunning && !activeConfig)
        if (const auto params = _params())
            activeConfig = params->config;
    _followSession();
    _notify();
    if (state == VpnState::connected)
        _resetRecovery();
    if (state == VpnState::error)
        _detach(_onConnectError(record.error));
}

void AppState::_resetRecovery()
{
    recoverySteps = 0;
    retryCount = 0;
    triedIds.clear();
    retryTimer.reset();
    retryAt.reset();
    _countdownTimer.stop();
}

QCoro::Task<void> AppState::_onConnectError(std::optional<QString> message)
{
    const auto failed = selected();
    if (recovering || !message || !message->startsWith(QStringLiteral("Нет связи")) || !failed)
        co_return;
    recovering = true;
    // A delay measured before the failure would show a dead server as a good one.
    if (pings.erase(failed->id()) > 0)
        _notify();
    const int seq = connectSeq;
    if (!preferred)
        preferred = failed;
    try {
        if (recoverySteps == 0) {
            recoverySteps = 1;
            _detach(refreshAll(true));
            co_await _start();
        } else {
            triedIds.insert(failed->id());
            const auto sub = _subscriptionOf(*failed);
            ServerPtr next;
            if (static_cast<int>(triedIds.size()) <= kSwitchLimit && sub) {
                const auto order = fallbackOrder(*failed, sub->servers, pings, triedIds);
                if (!order.empty())
                    next = order.front();
            }
            if (next) {
                ++recoverySteps;
                _remember(next);
                co_await _save();
                notice = QStringLiteral("«") + stripFlags(failed->name) +
                         QStringLiteral("» не отвечает — переключил на «") + stripFlags(next->name) +
                         QStringLiteral("»");
                _notify();
                emit alert(QStringLiteral("Сервер сменён"), *notice);
                co_await _start();
            } else {
                _scheduleRetry(seq);
            }
        }
    } catch (...) {
    }
    recovering = false;
}

void AppState::_scheduleRetry(int seq)
{
    retryTimer.reset();
    if (retryCount >= kRetryLimit) {
        notice = QStringLiteral("Нет связи ни с одним сервером. Проверьте интернет и нажмите кнопку");
        _notify();
        return;
    }
    const Millis delay = backOff(retryCount);
    ++retryCount;
    retryAt = _clock.now().addMSecs(delay.count());
    _showCountdown();
    _countdownTimer.startPeriodic(std::chrono::seconds(1), [this] { _showCountdown(); });
    retryTimer = std::make_unique<Timer>(_clock);
    retryTimer->startOnce(delay, [this, seq] { _detach(_retry(seq)); });
}

void AppState::_showCountdown()
{
    const Millis left(retryAt ? _clock.now().msecsTo(*retryAt) : 0);
    if (left <= Millis(0))
        return;
    notice = QStringLiteral("Нет связи с серверами. Попробую снова через ") + delayText(left);
    _notify();
}

void AppState::retryNow()
{
    if (!retryTimer || !retryTimer->isActive())
        return;
    retryTimer->stop();
    _detach(_retry(connectSeq));
}

QCoro::Task<void> AppState::_retry(int seq)
{
    if (connectSeq != seq || state == VpnState::connected)
        co_return;
    triedIds.clear();
    recoverySteps = 1;
    retryAt.reset();
    _countdownTimer.stop();
    if (preferred) {
        const auto all = servers();
        const auto it =
            std::find_if(all.begin(), all.end(), [&](const auto& s) { return s->id() == preferred->id(); });
        if (it != all.end())
            _remember(preferred);
    }
    notice.reset();
    _notify();
    try {
        co_await _start();
    } catch (...) {
    }
}

}  // namespace tovra
