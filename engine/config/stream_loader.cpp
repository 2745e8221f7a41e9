#include "engine/config/stream_loader.h"

namespace tovra::engine {
namespace {

// Names that mean the same network.
std::string canonicalNetwork(const std::string& network)
{
    if (network == "raw")
        return "tcp";
    if (network == "splithttp")
        return "xhttp";
    if (network == "mkcp")
        return "kcp";
    if (network == "websocket")
        return "ws";
    return network;
}

}  // namespace

StreamConfig loadStreamSettings(const JsonNode& stream)
{
    StreamConfig s;
    // Closed sets: anything else is unknown; a known value without a registration is unsupported.
    std::string network =
        stream.choice("network", "tcp",
                      {"tcp", "raw", "kcp", "mkcp", "ws", "websocket", "grpc", "gun", "httpupgrade", "xhttp",
                       "splithttp", "hysteria", "http", "h2", "quic", "domainsocket"});
    s.network = canonicalNetwork(network);
    const TransportFactory* transport = findTransport(s.network);
    if (!transport)
        stream.unsupportedValue("network", network);
    s.transport = (*transport)(stream);

    s.security = stream.choice("security", "none", {"none", "tls", "reality", "xtls"});
    if (s.security != "none") {
        const SecurityFactory* security = findSecurity(s.security);
        if (!security)
            stream.unsupportedValue("security", s.security);
        s.securityLayer = (*security)(stream);
    }

    JsonNode finalmask = stream.object("finalmask");
    for (const JsonNode& mask : finalmask.array("tcp")) {
        if (!mask.json().is_object())
            mask.fail("expected object");
        std::string type = mask.text("type");
        const MaskFactory* factory = findTcpMask(type);
        if (!factory)
            mask.unsupportedValue("type", type);
        s.masks.push_back((*factory)(mask));
    }

    JsonNode sockopt = stream.object("sockopt");
    s.dialerProxy = sockopt.text("dialerProxy");
    s.dialerProxyPath = sockopt.childPath("dialerProxy");
    return s;
}

}  // namespace tovra::engine
