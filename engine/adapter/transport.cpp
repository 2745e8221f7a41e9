#include "engine/adapter/transport.h"

namespace tovra::engine {

Task<Result<StreamPtr>> TransportLower::connectSecured(const Destination& server)
{
    auto raw = co_await connect(server);
    if (!raw)
        co_return raw;
    co_return co_await secure(std::move(raw.value()), server);
}

}  // namespace tovra::engine
