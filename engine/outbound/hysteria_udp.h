#pragma once

#include "engine/common/packet.h"
#include "engine/outbound/hysteria_client.h"

namespace tovra::engine::hysteria {

// A UDP session over the link's datagrams, used on `executor`: packets too large for one datagram go
// in fragments, and fragmented replies are joined.
PacketConnPtr openUdpSession(std::shared_ptr<Link> link, Executor executor);

}  // namespace tovra::engine::hysteria
