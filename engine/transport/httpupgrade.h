#pragma once

// The HTTP upgrade transport: "GET path HTTP/1.1" with Host, "Connection: Upgrade" and "Upgrade: websocket",
// answered by "101 Switching Protocols"; after that the connection carries the proxy's bytes as they are.

#include <string>

#include "engine/common/result.h"
#include "engine/stream.h"

namespace tovra::engine {

Task<Result<StreamPtr>> openHttpUpgrade(StreamPtr inner, std::string path, std::string host);

}  // namespace tovra::engine
