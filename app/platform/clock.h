#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QObject>

#include <qcoro/qcorotask.h>

namespace tovra {

using Millis = std::chrono::milliseconds;

// The one source of time for the app: "now", sleeps and timers. Tests swap in VirtualClock and
// advance it instead of waiting, so no rule measured in seconds or minutes costs real time.
class Clock
{
public:
    using TimerId = std::uint64_t;

    virtual ~Clock() = default;

    virtual QDateTime now() const = 0;  // local wall time
    // Milliseconds on a clock that never jumps: for measuring how long something took.
    virtual qint64 monotonicMs() const = 0;
    // Runs callback once after delay on the event loop. Returns an id for cancel().
    virtual TimerId schedule(Millis delay, std::function<void()> callback) = 0;
    virtual void cancel(TimerId id) = 0;

    // co_await clock.sleep(3s) suspends the calling coroutine for that long.
    auto sleep(Millis delay)
    {
        struct Awaiter
        {
            Clock& clock;
            Millis delay;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h)
            {
                clock.schedule(delay, [h] { h.resume(); });
            }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this, delay};
    }

    // The process-wide real clock.
    static Clock& system();
};

// A one-shot or periodic timer on a Clock; stops when destroyed.
class Timer
{
public:
    explicit Timer(Clock& clock) : _clock(clock) {}
    ~Timer() { stop(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void startOnce(Millis delay, std::function<void()> callback);
    void startPeriodic(Millis period, std::function<void()> callback);
    void stop();
    bool isActive() const { return _id != 0; }

private:
    void _arm();

    Clock& _clock;
    Clock::TimerId _id = 0;
    Millis _period{0};
    bool _periodic = false;
    std::shared_ptr<std::function<void()>> _callback;
};

// Real time on Qt's event loop.
class SystemClock final : public Clock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    qint64 monotonicMs() const override;
    TimerId schedule(Millis delay, std::function<void()> callback) override;
    void cancel(TimerId id) override;

private:
    TimerId _next = 1;
    std::map<TimerId, std::unique_ptr<QObject>> _pending;  // context objects; deleting one cancels
};

// Time that moves only when a test says so. Due callbacks run in time order; Qt events are
// processed between them so coroutines resumed by one can reach their next wait.
class VirtualClock final : public Clock
{
public:
    explicit VirtualClock(QDateTime start = QDateTime(QDate(2026, 1, 15), QTime(12, 0)));

    QDateTime now() const override { return _now; }
    qint64 monotonicMs() const override { return _now.toMSecsSinceEpoch(); }
    TimerId schedule(Millis delay, std::function<void()> callback) override;
    void cancel(TimerId id) override;

    void advance(Millis by);
    void setNow(QDateTime when) { _now = std::move(when); }
    std::size_t pendingCount() const { return _pending.size(); }
    // Time until the next due callback, if any.
    std::optional<Millis> nextDue() const;

private:
    QDateTime _now;
    TimerId _next = 1;
    using Key = std::pair<qint64, std::uint64_t>;  // due time in ms, then order of scheduling
    std::map<Key, std::pair<TimerId, std::function<void()>>> _pending;
    std::map<TimerId, Key> _keys;
    std::uint64_t _order = 0;
};

}  // namespace tovra
