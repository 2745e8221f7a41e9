#pragma once

#include <cstddef>
#include <memory>

namespace tovra::engine {

// Relay buffers of kSize bytes, reused across connections so that a busy relay does not allocate.
class BufferPool
{
public:
    static constexpr std::size_t kSize = 64 * 1024;

    struct Release
    {
        void operator()(std::byte* p) const;
    };
    using Buffer = std::unique_ptr<std::byte[], Release>;

    static Buffer take();
};

}  // namespace tovra::engine
