#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <openssl/ssl.h>
#include <sodium.h>

#include "engine/common/buffer_pool.h"
#include "engine/engine.h"

namespace tovra::engine {
namespace {

// One io_context per thread: a connection's completions run on the thread that started them, so
// nothing wakes another thread on the data path.
struct Loop
{
    Loop() : context(1), work(asio::make_work_guard(context)) {}

    asio::io_context context;  // concurrency hint 1: run by its own thread only
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
};

struct Runtime
{
    Runtime()
    {
        BufferPool::take();  // constructs the pool first, so that it is destroyed after the threads end
        if (sodium_init() < 0)
            std::abort();
        // OpenSSL's exit-time cleanup must run after these threads end (it drops their thread state),
        // so it is registered now, before this object's own destructor.
        OPENSSL_init_ssl(0, nullptr);
#ifdef SIGPIPE
        // Bytes sent to a peer that has gone (splice, OpenSSL on a socket) must fail the write, not end
        // the process.
        std::signal(SIGPIPE, SIG_IGN);
#endif
        const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < n; ++i)
            loops.push_back(std::make_unique<Loop>());
        for (auto& loop : loops)
            loop->thread = std::thread([&context = loop->context] { context.run(); });
    }
    ~Runtime()
    {
        // Every thread ends before any context is destroyed: a handler left on one loop may own an
        // object of another.
        for (auto& loop : loops) {
            loop->work.reset();
            loop->context.stop();
        }
        for (auto& loop : loops)
            loop->thread.join();
    }

    std::vector<std::unique_ptr<Loop>> loops;
    std::atomic<unsigned> next{0};
};

Runtime& runtime()
{
    static Runtime r;
    return r;
}

}  // namespace

asio::io_context& ioContext()
{
    return runtime().loops.front()->context;
}

asio::io_context& ioLoop()
{
    auto& r = runtime();
    const unsigned i = r.next.fetch_add(1, std::memory_order_relaxed) % r.loops.size();
    return r.loops[i]->context;
}

}  // namespace tovra::engine
