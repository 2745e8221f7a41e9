#pragma once

// The "tun" inbound: the machine's traffic through a TUN adapter, carried by the system stack.

#include "engine/common/json_node.h"
#include "engine/tun/tun_settings.h"

namespace tovra::engine {

// Reads and checks the inbound's "settings" ("name", "desc", "mtu", "gateway", "dns",
// "autoSystemRoutingTable", "autoSystemWfpBlockLeak"); throws ConfigError naming the path.
netstack::TunSettings parseTunSettings(const JsonNode& settings);

}  // namespace tovra::engine
