#pragma once

#include <memory>
#include <string>

#include "engine/common/destination.h"
#include "engine/common/packet.h"
#include "engine/common/resolver.h"
#include "engine/common/result.h"
#include "engine/stream.h"

namespace tovra::engine {

class Dialer;
class Logger;
class TaskGroup;

// One outbound of an instance: takes a destination and gives a stream (or a datagram path) to it.
// Streams and packet paths are made on the executor of the coroutine that awaits dial/dialPacket, and
// must not refer back to the outbound: they may outlive it by a moment while the instance closes.
class Outbound
{
public:
    virtual ~Outbound() = default;

    virtual Task<Result<StreamPtr>> dial(Destination destination) = 0;
    // For UDP-capable outbounds; `destination` is the flow's first destination.
    virtual Task<Result<PacketConnPtr>> dialPacket(Destination destination);
};

using OutboundPtr = std::unique_ptr<Outbound>;

// What an outbound is built with when its instance is created. References live as long as the instance.
struct OutboundEnv
{
    std::string tag;
    Dialer& dialer;      // the way to this outbound's server: streamSettings, dialerProxy
    Resolver& resolver;  // the instance's DNS
    Logger& log;
    TaskGroup& tasks;  // background work (keep-alives, mux sessions) that must end with the instance
};

}  // namespace tovra::engine
