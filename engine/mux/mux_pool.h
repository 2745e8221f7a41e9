#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/adapter/outbound.h"
#include "engine/mux/mux_connection.h"

namespace tovra::engine::mux {

// The underlying connections of one outbound (or of its UDP side): a session goes to the first with
// fewer than `concurrency` sessions, else to a new one; one without sessions for `idle` is closed.
// Used from any executor.
class Pool : public std::enable_shared_from_this<Pool>
{
public:
    Pool(int concurrency, std::chrono::milliseconds idle) : _concurrency(concurrency), _idle(idle) {}

    // A connection with a place taken for one session; a new one is dialed through `inner`.
    Task<Result<std::shared_ptr<Connection>>> acquire(Outbound& inner, TaskGroup& tasks);
    // Gives the place back.
    void release(const std::shared_ptr<Connection>& connection);
    // How many connections are open or being dialed.
    std::size_t size();

private:
    struct Entry
    {
        std::shared_ptr<Connection> connection;
        int sessions = 0;
        std::chrono::steady_clock::time_point lastUsed;
    };

    Task<void> closeWhenIdle(std::shared_ptr<Connection> connection, TaskGroup& tasks);
    bool retireIfIdle(const std::shared_ptr<Connection>& connection);
    void forget(const std::shared_ptr<Connection>& connection);

    const int _concurrency;
    const std::chrono::milliseconds _idle;
    std::mutex _mutex;
    std::vector<Entry> _entries;
};

}  // namespace tovra::engine::mux
