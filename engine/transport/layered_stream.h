#pragma once

// Base of the streams that wrap another one (a protocol or transport layer): the executor, half-close
// and close go to the stream below unless the layer needs more.

#include <boost/system/error_code.hpp>

#include "engine/stream.h"

namespace tovra::engine {

class LayeredStream : public Stream
{
public:
    explicit LayeredStream(StreamPtr inner) : _inner(std::move(inner)) {}

    Executor executor() override { return _inner->executor(); }
    Task<error_code> shutdownWrite() override { return _inner->shutdownWrite(); }
    void close() override { _inner->close(); }

protected:
    StreamPtr _inner;
};

// The error a layer reports for bytes that fail authentication or break the framing.
inline error_code corruptStreamError()
{
    return boost::system::errc::make_error_code(boost::system::errc::bad_message);
}

}  // namespace tovra::engine
