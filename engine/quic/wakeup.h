#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "engine/stream.h"

namespace tovra::engine::quic {

// Wakes one coroutine waiting on its own executor from any thread. A notify before the wait is kept,
// so "check under the lock, then wait" never misses a change made in between.
class Wakeup
{
public:
    explicit Wakeup(Executor executor);

    // Any thread.
    void notify() const;
    // On the executor given at construction; returns after a notify made since the last wait returned.
    Task<void> wait() const;

private:
    struct State
    {
        explicit State(Executor executor) : timer(std::move(executor)) {}
        asio::steady_timer timer;
        bool pending = false;
        std::atomic<bool> posted{false};  // a notify is on its way: more add nothing
    };
    std::shared_ptr<State> _state;
};

}  // namespace tovra::engine::quic
