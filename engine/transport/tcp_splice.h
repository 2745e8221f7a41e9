#pragma once

// Moving bytes between two bare TCP sockets inside the kernel, where the platform can (Linux: splice
// through a pipe), so a plain relay never copies them through user space.

#include <cstddef>
#include <memory>

#include "engine/stream.h"

namespace tovra::engine {

class TcpSplice
{
public:
    // A splice from `from` to `to`, or none when either is not a bare TCP socket or the platform (or a
    // process out of descriptors) cannot: the caller then copies through a buffer.
    static std::unique_ptr<TcpSplice> between(Stream& from, Stream& to);
    virtual ~TcpSplice() = default;

    // Moves bytes until `from` ends (then half-closes `to`) or either fails (then closes both), as
    // copyStream does. Gives the number of bytes that reached `to`.
    virtual Task<std::size_t> run() = 0;
};

}  // namespace tovra::engine
