// "blackhole": refuses every connection and datagram flow.

#include "engine/adapter/registry.h"

namespace tovra::engine {
namespace {

class BlackholeOutbound final : public Outbound
{
public:
    Task<Result<StreamPtr>> dial(Destination destination) override
    {
        co_return Result<StreamPtr>::failure("blocked: " + destination.text());
    }
    Task<Result<PacketConnPtr>> dialPacket(Destination destination) override
    {
        co_return Result<PacketConnPtr>::failure("blocked: " + destination.text());
    }
};

OutboundBuilder blackhole(const JsonNode& outbound)
{
    JsonNode response = outbound.object("settings").object("response");
    response.choice("type", "none", {"none", "http"});
    return [](OutboundEnv&) { return OutboundPtr(std::make_unique<BlackholeOutbound>()); };
}

const bool registered = registerOutbound("blackhole", blackhole);

}  // namespace
}  // namespace tovra::engine
