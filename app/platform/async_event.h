#pragma once

#include <coroutine>
#include <memory>
#include <vector>

#include "app/platform/clock.h"

namespace tovra {

// A flag that fires once and stays fired; coroutines wait for it with a deadline on the Clock.
// set() is usually called from a Qt signal handler, so waiters resume from the event loop, not inside it.
class AsyncEvent
{
public:
    AsyncEvent() = default;
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;
    ~AsyncEvent();

    void set();

    // Resumes with true once set, or false when `timeout` passes first.
    auto wait(Clock& clock, Millis timeout)
    {
        struct Awaiter
        {
            AsyncEvent& event;
            Clock& clock;
            Millis timeout;
            std::shared_ptr<Waiter> waiter;
            bool await_ready() const noexcept { return event._set; }
            void await_suspend(std::coroutine_handle<> h)
            {
                waiter = std::make_shared<Waiter>(Waiter{h, &clock, 0, false, false});
                waiter->timer = clock.schedule(timeout, [w = waiter] { w->finish(false); });
                event._waiters.push_back(waiter);
            }
            bool await_resume() const noexcept { return waiter ? waiter->result : true; }
        };
        return Awaiter{*this, clock, timeout, nullptr};
    }

private:
    struct Waiter
    {
        std::coroutine_handle<> handle;
        Clock* clock;
        Clock::TimerId timer;
        bool done;
        bool result;
        void finish(bool value);
    };

    bool _set = false;
    std::vector<std::shared_ptr<Waiter>> _waiters;
};

}  // namespace tovra
