#include "engine/mux/mux_pool.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/mux/mux_frame.h"

namespace tovra::engine::mux {

Task<Result<std::shared_ptr<Connection>>> Pool::acquire(Outbound& inner, TaskGroup& tasks)
{
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Connection> connection;
    bool dialing = false;
    {
        std::lock_guard lock(_mutex);
        std::erase_if(_entries, [](const Entry& e) { return e.connection->dead(); });
        for (auto& e : _entries)
            if (e.sessions < _concurrency) {
                ++e.sessions;
                connection = e.connection;
                break;
            }
        if (!connection) {
            connection = std::make_shared<Connection>(executor);
            _entries.push_back(Entry{connection, 1, std::chrono::steady_clock::now()});
            dialing = true;
        }
    }
    if (dialing) {
        // Sessions that arrive meanwhile join this connection and wait for it in ready().
        auto dialed = co_await inner.dial(muxCoolDestination());
        if (!dialed) {
            connection->fail(asio::error::connection_refused);
            forget(connection);
            co_return Result<std::shared_ptr<Connection>>::failure(dialed.error());
        }
        connection->start(std::move(dialed.value()), tasks);
        tasks.spawn(executor, closeWhenIdle(connection, tasks));
    } else {
        const auto ec =
            co_await asio::co_spawn(connection->executor(), connection->ready(), asio::use_awaitable);
        if (ec) {
            release(connection);
            co_return Result<std::shared_ptr<Connection>>::failure("mux: " + ec.message());
        }
    }
    co_return connection;
}

void Pool::release(const std::shared_ptr<Connection>& connection)
{
    std::lock_guard lock(_mutex);
    for (auto& e : _entries)
        if (e.connection == connection) {
            --e.sessions;
            e.lastUsed = std::chrono::steady_clock::now();
        }
}

std::size_t Pool::size()
{
    std::lock_guard lock(_mutex);
    return static_cast<std::size_t>(std::count_if(_entries.begin(), _entries.end(),
                                                  [](const Entry& e) { return !e.connection->dead(); }));
}

void Pool::forget(const std::shared_ptr<Connection>& connection)
{
    std::lock_guard lock(_mutex);
    std::erase_if(_entries, [&](const Entry& e) { return e.connection == connection; });
}

bool Pool::retireIfIdle(const std::shared_ptr<Connection>& connection)
{
    std::lock_guard lock(_mutex);
    const auto it = std::find_if(_entries.begin(), _entries.end(),
                                 [&](const Entry& e) { return e.connection == connection; });
    if (it == _entries.end())
        return true;
    if (it->sessions > 0 || std::chrono::steady_clock::now() - it->lastUsed < _idle)
        return false;
    // Taken out under the lock, so no session can be placed on it any more.
    _entries.erase(it);
    return true;
}

Task<void> Pool::closeWhenIdle(std::shared_ptr<Connection> connection, TaskGroup& tasks)
{
    auto self = shared_from_this();
    asio::steady_timer timer(connection->executor());
    auto hook = tasks.onClose(connection->executor(), [&timer] { timer.cancel(); });
    while (!connection->dead() && !tasks.closing()) {
        timer.expires_after(_idle / 4);
        error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (retireIfIdle(connection))
            connection->fail(asio::error::timed_out);
    }
}

}  // namespace tovra::engine::mux
