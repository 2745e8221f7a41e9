// The "tcp" (also "raw") network. Without a header: the proxy's bytes go straight over the secured
// connection, so the transport adds nothing (a null Transport).

#include "engine/adapter/registry.h"
#include "engine/transport/http_header.h"

namespace tovra::engine {
namespace {

TransportBuilder tcpNetwork(const JsonNode& streamSettings)
{
    JsonNode header = streamSettings.object("tcpSettings").object("header");
    std::string type = header.choice("type", "none", {"none", "http"});
    if (type == "http")
        return httpHeaderTransport(header);
    return [](TransportEnv&) { return std::unique_ptr<Transport>(); };
}

const bool registered = registerTransport("tcp", tcpNetwork);

}  // namespace
}  // namespace tovra::engine
