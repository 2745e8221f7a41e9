#pragma once

// The settings of the "xhttp" network ("xhttpSettings", with "extra" read over them), and the choices
// made from them: the HTTP version (HTTP/2 with TLS or REALITY, HTTP/1.1 without TLS or when TLS offers
// only "http/1.1") and the mode ("auto": "stream-one" over REALITY, else "packet-up").

#include <string>

#include "engine/common/json_node.h"
#include "engine/transport/h2/h2_connection.h"
#include "engine/transport/h2/h2_pool.h"

namespace tovra::engine {

enum class XhttpMode { packetUp, streamUp, streamOne };

struct XhttpOptions
{
    std::string path = "/";  // with a leading and a trailing "/"
    std::string query;       // kept after the session's path, without "?"
    std::string host;        // empty: the server's name
    H2Headers headers;
    XhttpMode mode = XhttpMode::packetUp;
    bool http2 = true;
    bool secured = false;
    IntRange padding{100, 1000};
    IntRange maxEachPost{1000000, 1000000};
    IntRange minPostInterval{30, 30};
    bool noGrpcHeader = false;
    H2PoolLimits xmux;
    H2Settings h2;
};

// Reads streamSettings' "xhttpSettings" (or its older name); throws ConfigError naming the path.
XhttpOptions readXhttpOptions(const JsonNode& streamSettings);

// A value in range: a number, or a text "from-to" (or one number); `name` is the member read.
IntRange readIntRange(const JsonNode& node, std::string_view name, IntRange fallback);

// The padding a request carries: `length` times "X".
std::string xhttpPadding(const IntRange& range);

}  // namespace tovra::engine
