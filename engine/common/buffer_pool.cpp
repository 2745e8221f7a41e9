#include "engine/common/buffer_pool.h"

#include <mutex>
#include <vector>

namespace tovra::engine {
namespace {

// Enough for a few hundred idle connections' worth of buffers; beyond that they are freed.
constexpr std::size_t kKeep = 256;

struct Pool
{
    std::mutex mutex;
    std::vector<std::unique_ptr<std::byte[]>> free;
};

Pool& pool()
{
    // ioContext() takes a buffer before it starts, so the pool outlives the I/O threads.
    static Pool p;
    return p;
}

}  // namespace

void BufferPool::Release::operator()(std::byte* p) const
{
    std::unique_ptr<std::byte[]> owned(p);
    auto& pl = pool();
    std::lock_guard lock(pl.mutex);
    if (pl.free.size() < kKeep)
        pl.free.push_back(std::move(owned));
}

BufferPool::Buffer BufferPool::take()
{
    auto& pl = pool();
    {
        std::lock_guard lock(pl.mutex);
        if (!pl.free.empty()) {
            auto b = std::move(pl.free.back());
            pl.free.pop_back();
            return Buffer(b.release());
        }
    }
    return Buffer(std::make_unique_for_overwrite<std::byte[]>(kSize).release());
}

}  // namespace tovra::engine
