#pragma once

// The engine's coroutine vocabulary: Boost.Asio awaitables on the executor of whoever awaits them.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tovra::engine {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;
using boost::system::error_code;

}  // namespace tovra::engine
