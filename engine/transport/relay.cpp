#include "engine/transport/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/buffer_pool.h"
#include "engine/transport/tcp_splice.h"

namespace tovra::engine {

Task<std::size_t> copyStream(Stream& from, Stream& to)
{
    if (auto splice = TcpSplice::between(from, to))
        co_return co_await splice->run();
    auto buffer = BufferPool::take();
    std::size_t total = 0;
    for (;;) {
        IoResult r = co_await from.readSome(asio::buffer(buffer.get(), BufferPool::kSize));
        if (r.ec) {
            if (r.ec == asio::error::eof)
                co_await to.shutdownWrite();
            else {
                from.close();
                to.close();
            }
            break;
        }
        IoResult w = co_await to.writeAll(asio::buffer(buffer.get(), r.bytes));
        if (w.ec) {
            from.close();
            to.close();
            break;
        }
        total += r.bytes;
    }
    co_return total;
}

Task<void> relayStreams(Stream& a, Stream& b)
{
    auto executor = co_await asio::this_coro::executor;
    // The second direction runs as its own coroutine on the same executor; this one waits for it, so the
    // streams outlive both.
    asio::steady_timer done(executor, asio::steady_timer::time_point::max());
    bool otherEnded = false;
    asio::co_spawn(executor, copyStream(b, a), [&](std::exception_ptr, std::size_t) {
        otherEnded = true;
        done.cancel();
    });
    co_await copyStream(a, b);
    if (!otherEnded) {
        error_code ec;
        co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    a.close();
    b.close();
}

}  // namespace tovra::engine
