#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/buffer.hpp>

#include "engine/common/task.h"

namespace tovra::engine {

// Outcome of one read or write: errors are values on the data path (end of stream is asio::error::eof).
struct IoResult
{
    error_code ec;
    std::size_t bytes = 0;
};

// A byte stream to one destination, through whatever outbounds and transports lie on the way.
// Reads and writes may overlap (one of each at a time); close() cancels both and may be called any time.
class Stream
{
public:
    virtual ~Stream() = default;

    virtual Executor executor() = 0;
    // Reads at least one byte unless the result carries an error.
    virtual Task<IoResult> readSome(asio::mutable_buffer buffer) = 0;
    // Writes the whole buffer unless the result carries an error.
    virtual Task<IoResult> writeAll(asio::const_buffer buffer) = 0;
    // Half-close: no more writes; the peer sees end of stream.
    virtual Task<error_code> shutdownWrite() = 0;
    virtual void close() = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

}  // namespace tovra::engine
