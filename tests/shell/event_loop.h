#pragma once

#include <chrono>
#include <coroutine>
#include <functional>
#include <utility>

namespace tovra::test {

// Runs the event loop until done() holds or the limit passes; gives done()'s last value.
bool runEventsUntil(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
// Runs the event loop for a while, for checks that something does not happen.
void runEventsFor(std::chrono::milliseconds period);

// A coroutine waits on it until the test opens it: stands in for an operation that takes time.
class Gate
{
public:
    auto wait()
    {
        struct Awaiter
        {
            Gate& gate;
            bool await_ready() const noexcept { return gate._open; }
            void await_suspend(std::coroutine_handle<> waiter) { gate._waiter = waiter; }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }

    bool waiting() const { return static_cast<bool>(_waiter); }

    void open()
    {
        _open = true;
        if (auto waiter = std::exchange(_waiter, {}))
            waiter.resume();
    }

private:
    bool _open = false;
    std::coroutine_handle<> _waiter;
};

}  // namespace tovra::test
