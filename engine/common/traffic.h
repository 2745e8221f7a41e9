#pragma once

// Bytes carried by an instance's proxy outbounds, for the figures of the running session.

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/common/packet.h"
#include "engine/stream.h"

namespace tovra::engine {

struct TrafficCounters
{
    std::atomic<std::uint64_t> up{0};    // sent towards the servers
    std::atomic<std::uint64_t> down{0};  // received from them
};

// The stream or packet path, adding every byte that passes to the counters.
StreamPtr countTraffic(StreamPtr stream, std::shared_ptr<TrafficCounters> counters);
PacketConnPtr countTraffic(PacketConnPtr conn, std::shared_ptr<TrafficCounters> counters);

}  // namespace tovra::engine
