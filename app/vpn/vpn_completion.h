#pragma once

#include <coroutine>
#include <optional>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>

namespace tovra {

// A value that arrives once and that any number of coroutines can wait for. Waiters are resumed from
// the event loop, never from inside set(), so whoever completes it finishes its own work first (an
// exit handler completes every pending call before any of them runs on).
template <typename T>
class Completion
{
public:
    // The first value wins; later ones are ignored.
    void set(T value)
    {
        if (_value)
            return;
        _value = std::move(value);
        for (auto waiter : std::exchange(_waiters, {}))
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }

    auto operator co_await()
    {
        struct Awaiter
        {
            Completion& completion;
            bool await_ready() const noexcept { return completion._value.has_value(); }
            void await_suspend(std::coroutine_handle<> h) { completion._waiters.push_back(h); }
            T await_resume() const { return *completion._value; }
        };
        return Awaiter{*this};
    }

private:
    std::optional<T> _value;
    std::vector<std::coroutine_handle<>> _waiters;
};

}  // namespace tovra
