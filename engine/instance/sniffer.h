#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/adapter/dispatcher.h"
#include "engine/common/buffer_pool.h"

namespace tovra::engine {

// The first bytes read from a client while sniffing; they are sent on before the relay starts.
struct SniffedPrefix
{
    BufferPool::Buffer data;
    std::size_t size = 0;
};

// The server name of a TLS ClientHello (SNI), or none.
std::optional<std::string> sniffTls(std::string_view bytes);
// The Host of an HTTP/1 request head (without a port), or none.
std::optional<std::string> sniffHttp(std::string_view bytes);

// Reads the client's first bytes (waiting a short while; only TCP inbound streams can be sniffed) and,
// when they name a host that the session's destOverride covers, makes it the session's destination.
Task<SniffedPrefix> sniff(Stream& inbound, Session& session);

}  // namespace tovra::engine
