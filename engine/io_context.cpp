#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <openssl/ssl.h>
#include <sodium.h>

#include "engine/common/buffer_pool.h"
#include "engine/engine.h"

namespace tovra::engine {
namespace {

struct Runtime
{
    Runtime() : work(asio::make_work_guard(context))
    {
        BufferPool::take();  // constructs the pool first, so that it is destroyed after the threads end
        if (sodium_init() < 0)
            std::abort();
        // OpenSSL's exit-time cleanup must run after these threads end (it drops their thread state),
        // so it is registered now, before this object's own destructor.
        OPENSSL_init_ssl(0, nullptr);
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < n; ++i)
            threads.emplace_back([this] { context.run(); });
    }
    ~Runtime()
    {
        work.reset();
        context.stop();
        for (auto& t : threads)
            t.join();
    }

    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::thread> threads;
};

}  // namespace

asio::io_context& ioContext()
{
    static Runtime runtime;
    return runtime.context;
}

}  // namespace tovra::engine
