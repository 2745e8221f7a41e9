#pragma once

// What a browser does on a site it opened: one GET of `path`, over HTTP/2 when the server chose it,
// the answer read for a while, then the connection closed. REALITY sends this to a server that did not
// prove itself, so that a prober sees a browser, never our protocol.

#include <chrono>
#include <string>

#include "engine/tls13/client_stream.h"

namespace tovra::engine::tls13 {

// Ends when the answer is complete, the server closes, or `limit` passes; closes the stream.
Task<void> visitAsBrowser(ClientStream& stream, const HelloShape& shape, const std::string& host,
                          const std::string& path, std::chrono::steady_clock::duration limit);

}  // namespace tovra::engine::tls13
