#include "engine/common/task_group.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace tovra::engine {

TaskGroup::~TaskGroup()
{
    close();
}

void TaskGroup::spawn(Executor executor, Task<void> task)
{
    {
        std::lock_guard lock(_mutex);
        if (_closing)
            return;
        ++_running;
    }
    asio::co_spawn(executor, std::move(task), [this](std::exception_ptr) { taskEnded(); });
}

void TaskGroup::taskEnded()
{
    std::lock_guard lock(_mutex);
    if (--_running == 0)
        _idle.notify_all();
}

TaskGroup::CloseHook TaskGroup::onClose(Executor executor, std::function<void()> action)
{
    auto hook = std::make_shared<Hook>(Hook{std::move(executor), std::move(action)});
    bool closingNow = false;
    {
        std::lock_guard lock(_mutex);
        closingNow = _closing;
        if (!closingNow) {
            std::erase_if(_hooks, [](const auto& h) { return h.expired(); });
            _hooks.push_back(hook);
        }
    }
    if (closingNow)
        runHook(hook);
    return CloseHook(std::move(hook));
}

void TaskGroup::runHook(const std::weak_ptr<Hook>& hook)
{
    Executor executor;
    if (auto h = hook.lock())
        executor = h->executor;  // the action itself runs only on its executor, never here
    else
        return;
    asio::post(executor, [hook] {
        if (auto h = hook.lock())
            h->action();
    });
}

void TaskGroup::close()
{
    std::vector<std::weak_ptr<Hook>> hooks;
    std::unique_lock lock(_mutex);
    if (!_closing) {
        _closing = true;
        hooks.swap(_hooks);
    }
    lock.unlock();
    for (const auto& h : hooks)
        runHook(h);
    lock.lock();
    _idle.wait(lock, [this] { return _running == 0; });
}

bool TaskGroup::closing() const
{
    std::lock_guard lock(_mutex);
    return _closing;
}

std::size_t TaskGroup::running() const
{
    std::lock_guard lock(_mutex);
    return _running;
}

}  // namespace tovra::engine
