#include "engine/transport/h2/h2_target.h"

namespace tovra::engine {

H2Target readH2Target(const JsonNode& streamSettings)
{
    H2Target t;
    const std::string security = streamSettings.text("security", "none");
    t.secured = security == "tls" || security == "reality";
    t.reality = security == "reality";
    if (security == "tls") {
        t.serverName = streamSettings.object("tlsSettings").text("serverName");
        t.alpn = streamSettings.object("tlsSettings").texts("alpn");
    } else if (t.reality) {
        t.serverName = streamSettings.object("realitySettings").text("serverName");
    }
    return t;
}

}  // namespace tovra::engine
