#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "app/platform/clock.h"

namespace tovra::test {

namespace detail {

template <class T>
struct DriveState
{
    std::optional<T> result;
    std::exception_ptr error;
};

// A free coroutine: its parameters live in its own frame, so it stays sound even if drive() gives up.
template <class T>
QCoro::Task<> driveRunner(QCoro::Task<T> task, std::shared_ptr<DriveState<T>> state)
{
    try {
        state->result = co_await std::move(task);
    } catch (...) {
        state->error = std::current_exception();
    }
}

}  // namespace detail

// Runs the event loop for a slice of real time, so sockets and TLS can make progress.
inline void spinRealTime(Millis slice)
{
    QEventLoop loop;
    QTimer::singleShot(slice, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs a task to completion under a virtual clock: each step gives real I/O a short real-time slice,
// then moves virtual time on by `step` (virtual time runs ten times faster than real time).
// Rethrows what the task threw; gives none when `limit` of virtual time passed first.
template <class T>
std::optional<T> drive(QCoro::Task<T> task, VirtualClock& clock, Millis step = Millis(100),
                       Millis limit = Millis(600'000))
{
    auto state = std::make_shared<detail::DriveState<T>>();
    auto running = detail::driveRunner(std::move(task), state);
    const auto done = [&] { return state->result || state->error; };
    QCoreApplication::processEvents();
    for (Millis spent{0}; !done() && spent <= limit; spent += step) {
        spinRealTime(step / 10);
        if (!done())
            clock.advance(step);
    }
    if (state->error)
        std::rethrow_exception(state->error);
    return state->result;
}

// Runs a task on real time (for code that measures with the system clock) until it ends or `limit` passes.
template <class T>
std::optional<T> driveRealTime(QCoro::Task<T> task, Millis limit = Millis(60'000))
{
    auto state = std::make_shared<detail::DriveState<T>>();
    auto running = detail::driveRunner(std::move(task), state);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!state->result && !state->error && std::chrono::steady_clock::now() < until)
        spinRealTime(Millis(10));
    if (state->error)
        std::rethrow_exception(state->error);
    return state->result;
}

}  // namespace tovra::test
