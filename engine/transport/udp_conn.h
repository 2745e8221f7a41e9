#pragma once

#include "engine/common/packet.h"
#include "engine/common/resolver.h"

namespace tovra::engine {

// A PacketConn over one unconnected UDP socket of our own (dual-stack IPv6 when the system has it,
// else IPv4). Domain destinations are resolved with `resolver`, the last answer kept for the next packet.
// The resolver must outlive the conn.
Result<PacketConnPtr> openUdp(Executor executor, Resolver& resolver, IpFamilies families);

}  // namespace tovra::engine
