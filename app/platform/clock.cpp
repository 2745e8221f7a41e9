#include "app/platform/clock.h"

#include <QCoreApplication>
#include <QTimer>

namespace tovra {

Clock& Clock::system()
{
    static SystemClock clock;
    return clock;
}

void Timer::startOnce(Millis delay, std::function<void()> callback)
{
    stop();
    _periodic = false;
    _period = delay;
    _callback = std::make_shared<std::function<void()>>(std::move(callback));
    _arm();
}

void Timer::startPeriodic(Millis period, std::function<void()> callback)
{
    stop();
    _periodic = true;
    _period = period;
    _callback = std::make_shared<std::function<void()>>(std::move(callback));
    _arm();
}

void Timer::stop()
{
    if (_id != 0) {
        _clock.cancel(_id);
        _id = 0;
    }
}

void Timer::_arm()
{
    // The callback may destroy or restart this timer, so it runs from a copy that outlives both.
    auto callback = _callback;
    _id = _clock.schedule(_period, [this, callback] {
        _id = 0;
        if (_periodic)
            _arm();
        (*callback)();
    });
}

qint64 SystemClock::monotonicMs() const
{
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Clock::TimerId SystemClock::schedule(Millis delay, std::function<void()> callback)
{
    const TimerId id = _next++;
    auto context = std::make_unique<QObject>();
    QTimer::singleShot(delay, context.get(), [this, id, callback = std::move(callback)] {
        auto node = _pending.extract(id);  // keeps the context alive while the callback runs
        callback();
    });
    _pending.emplace(id, std::move(context));
    return id;
}

void SystemClock::cancel(TimerId id)
{
    _pending.erase(id);
}

VirtualClock::VirtualClock(QDateTime start) : _now(std::move(start)) {}

Clock::TimerId VirtualClock::schedule(Millis delay, std::function<void()> callback)
{
    const TimerId id = _next++;
    const auto key = std::make_pair(_now.toMSecsSinceEpoch() + std::max<qint64>(0, delay.count()), _order++);
    _pending.emplace(key, std::make_pair(id, std::move(callback)));
    _keys.emplace(id, key);
    return id;
}

void VirtualClock::cancel(TimerId id)
{
    if (auto it = _keys.find(id); it != _keys.end()) {
        _pending.erase(it->second);
        _keys.erase(it);
    }
}

std::optional<Millis> VirtualClock::nextDue() const
{
    if (_pending.empty())
        return std::nullopt;
    return Millis(std::max<qint64>(0, _pending.begin()->first.first - _now.toMSecsSinceEpoch()));
}

void VirtualClock::advance(Millis by)
{
    const qint64 end = _now.toMSecsSinceEpoch() + by.count();
    QCoreApplication::processEvents();
    while (!_pending.empty() && _pending.begin()->first.first <= end) {
        auto node = _pending.extract(_pending.begin());
        _keys.erase(node.mapped().first);
        _now = QDateTime::fromMSecsSinceEpoch(node.key().first);
        node.mapped().second();
        QCoreApplication::processEvents();
    }
    _now = QDateTime::fromMSecsSinceEpoch(end);
    QCoreApplication::processEvents();
}

}  // namespace tovra
