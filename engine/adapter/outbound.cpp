#include "engine/adapter/outbound.h"

namespace tovra::engine {

Task<Result<PacketConnPtr>> Outbound::dialPacket(Destination)
{
    co_return Result<PacketConnPtr>::failure("udp is not supported by this outbound");
}

}  // namespace tovra::engine
