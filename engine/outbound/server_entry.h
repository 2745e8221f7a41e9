#pragma once

// The server an outbound talks to, as its "settings" name it: "servers" (Trojan, Shadowsocks) list the
// server with its password; "vnext" (VLESS, VMess) lists servers that each list their users. One of each.

#include "engine/common/destination.h"
#include "engine/common/json_node.h"
#include "engine/outbound/vmess_header.h"

namespace tovra::engine {

struct ServerEntry
{
    JsonNode node;  // the server's object, for the protocol's own members
    Destination destination;
};
ServerEntry firstServer(const JsonNode& outbound);

struct VnextUser
{
    JsonNode node;  // the user's object
    Destination server;
    Key16 id{};
};
VnextUser firstVnextUser(const JsonNode& outbound);

}  // namespace tovra::engine
