#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "engine/stream.h"

namespace tovra::engine {

// Runs an action (typically closing a socket) if not destroyed within a time limit. Create and destroy
// it on the executor the action's objects live on: the timer's handler runs there too, so once the
// Deadline is gone the action can no longer run.
class Deadline
{
public:
    Deadline(Executor executor, std::chrono::steady_clock::duration limit, std::function<void()> onExpire);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    bool expired() const { return _state->expired; }

private:
    struct State
    {
        explicit State(Executor executor) : timer(std::move(executor)) {}
        asio::steady_timer timer;
        std::function<void()> onExpire;
        bool expired = false;
    };
    std::shared_ptr<State> _state;
};

}  // namespace tovra::engine
