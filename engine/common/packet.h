#pragma once

#include <memory>

#include "engine/common/destination.h"
#include "engine/stream.h"

namespace tovra::engine {

// A datagram path through an outbound: one flow's packets to and from any destination.
// Like Stream, one send and one receive may overlap; close() cancels both. Use it on its executor.
class PacketConn
{
public:
    virtual ~PacketConn() = default;

    virtual Executor executor() = 0;
    virtual Task<error_code> sendTo(asio::const_buffer payload, const Destination& to) = 0;
    // One datagram into `buffer` (truncated when larger); `from` gets its origin.
    virtual Task<IoResult> receiveFrom(asio::mutable_buffer buffer, Destination& from) = 0;
    virtual void close() = 0;
};

using PacketConnPtr = std::unique_ptr<PacketConn>;

}  // namespace tovra::engine
