#pragma once

#include <chrono>
#include <optional>

#include <QCoreApplication>
#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include "app/clock.h"

namespace tovra::test {

// Runs a task to completion under a virtual clock: real I/O gets a short real-time slice to happen,
// then virtual time moves on by `step`. Gives up (and fails the test) after `limit` of virtual time.
template <class T>
std::optional<T> drive(QCoro::Task<T> task, VirtualClock& clock, Millis step = Millis(100),
                       Millis limit = Millis(600'000))
{
    std::optional<T> result;
    auto runner = [&]() -> QCoro::Task<> { result = co_await std::move(task); };
    auto running = runner();
    for (Millis spent{0}; !result && spent <= limit; spent += step) {
        for (int i = 0; i < 20 && !result; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!result)
            clock.advance(step);
    }
    return result;
}

}  // namespace tovra::test
