#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/engine.h"

namespace tovra::engine::test {

inline void runTask(Task<void> task, std::chrono::seconds limit = std::chrono::seconds(20))
{
    auto strand = asio::make_strand(ioContext());
    auto future = asio::co_spawn(strand, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready)
        throw std::runtime_error("task did not finish in time");
    future.get();
}

// Runs a coroutine to its end on a fresh strand of the engine's I/O context and gives its value.
// A hung coroutine fails the test after `limit` instead of hanging the suite.
template <class T>
T runTask(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(20))
{
    std::optional<T> out;
    runTask([](Task<T> t,
               std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); }(std::move(task), out),
            limit);
    return std::move(*out);
}

}  // namespace tovra::engine::test
