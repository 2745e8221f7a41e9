#pragma once

// The HTTP/1.1 response heads that the upgrade transports (WebSocket, HTTP upgrade, the TCP HTTP header)
// read before their payload starts.

#include <optional>
#include <string>
#include <string_view>

#include "engine/common/byte_buffer.h"
#include "engine/common/result.h"
#include "engine/stream.h"

namespace tovra::engine {

inline constexpr std::size_t kMaxHttpHead = 16 * 1024;

// Reads until the blank line that ends the head; gives the head (without the blank line) and leaves the
// bytes after it in `in`. Fails on end of stream or a head larger than kMaxHttpHead.
Task<Result<std::string>> readHttpHead(Stream& stream, ByteBuffer& in);

// The status code of the first line ("HTTP/1.1 101 Switching Protocols"), 0 when it is not one.
int httpStatus(std::string_view head);
// The value of a header (name case-insensitive), trimmed.
std::optional<std::string> httpHeader(std::string_view head, std::string_view name);

}  // namespace tovra::engine
