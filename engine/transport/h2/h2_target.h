#pragma once

// What the HTTP/2 transports read from "streamSettings" besides their own settings: the scheme their
// requests carry and the name a server knows itself by.

#include <string>

#include "engine/common/json_node.h"

namespace tovra::engine {

struct H2Target
{
    bool secured = false;           // "tls" or "reality": "https"
    std::string serverName;         // the security's "serverName", when set
    std::vector<std::string> alpn;  // "tlsSettings.alpn"
    bool reality = false;

    std::string scheme() const { return secured ? "https" : "http"; }
};

H2Target readH2Target(const JsonNode& streamSettings);

}  // namespace tovra::engine
