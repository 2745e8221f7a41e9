#pragma once

// The TCP "http" header disguise: the first bytes the client sends are an HTTP/1.1 request head
// (method, one of the configured paths, the configured headers, one value of each picked at random) and
// the first bytes the server sends are an HTTP response head; both are dropped by the other side, and
// the rest of the connection is the proxy's own bytes.

#include <string>
#include <utility>
#include <vector>

#include "engine/stream.h"

namespace tovra::engine {

struct HttpHeaderOptions
{
    std::string method = "GET";
    std::string version = "1.1";
    std::vector<std::string> paths{"/"};
    std::vector<std::pair<std::string, std::vector<std::string>>> headers;
};

// The request head with random picks (ends with the blank line).
std::string httpHeaderRequest(const HttpHeaderOptions& options);

StreamPtr wrapHttpHeader(StreamPtr inner, HttpHeaderOptions options);

}  // namespace tovra::engine

#include "engine/adapter/registry.h"

namespace tovra::engine {

// The "tcp" network with "header" {"type": "http", "request": {...}}: checks the request object and
// builds the transport.
TransportBuilder httpHeaderTransport(const JsonNode& header);

}  // namespace tovra::engine
