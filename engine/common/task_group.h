#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/stream.h"

namespace tovra::engine {

// Everything one instance runs: its coroutines and the close actions of the work in flight.
// close() runs every close action on the executor that registered it, then blocks until every spawned
// task has ended. Call close() from outside the engine's I/O threads.
class TaskGroup
{
    struct Hook
    {
        Executor executor;
        std::function<void()> action;
    };

public:
    // Holds one close action registered with onClose; removes it when destroyed. Destroy it on the
    // executor it was registered with (the action runs there too, so the two never overlap).
    class CloseHook
    {
    public:
        CloseHook() = default;
        explicit CloseHook(std::shared_ptr<Hook> hook) : _hook(std::move(hook)) {}

    private:
        std::shared_ptr<Hook> _hook;
    };

    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup();

    // Runs `task` on `executor` (an I/O loop, or a strand of one). Dropped once closing.
    void spawn(Executor executor, Task<void> task);
    // `action` (typically closing the streams of a connection) runs on `executor` when the group closes;
    // at once (posted) when it is already closing. The executor must be the caller's own.
    [[nodiscard]] CloseHook onClose(Executor executor, std::function<void()> action);

    void close();
    bool closing() const;
    std::size_t running() const;

private:
    void taskEnded();
    static void runHook(const std::weak_ptr<Hook>& hook);

    mutable std::mutex _mutex;
    std::condition_variable _idle;
    bool _closing = false;
    std::size_t _running = 0;
    // Only weak references: an ended connection's hook (and its executor) is not kept alive here.
    std::vector<std::weak_ptr<Hook>> _hooks;
};

}  // namespace tovra::engine
