#pragma once

// The WebSocket transport: an HTTP/1.1 upgrade (GET path, Host, Upgrade: websocket, a random
// Sec-WebSocket-Key whose SHA-1 answer the server must return), then binary frames both ways, masked by
// the client. Early data ("?ed=N" on the path): the first write's first N bytes travel in the upgrade
// request as unpadded URL-safe base64 in Sec-WebSocket-Protocol, saving a round trip; the answer is then
// checked by the first read.

#include <string>
#include <utility>
#include <vector>

#include "engine/common/result.h"
#include "engine/stream.h"

namespace tovra::engine {

struct WsOptions
{
    std::string path = "/";  // without the "ed" query, which becomes earlyData
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Host
    std::size_t earlyData = 0;
};

// Splits "ed=N" off a configured path.
WsOptions wsOptionsFromPath(std::string path);

Task<Result<StreamPtr>> openWebSocket(StreamPtr inner, WsOptions options);

}  // namespace tovra::engine
