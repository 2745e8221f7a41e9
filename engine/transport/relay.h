#pragma once

#include <cstddef>

#include "engine/stream.h"

namespace tovra::engine {

inline constexpr std::size_t kRelayBufferSize = 64 * 1024;

// Copies both ways until both directions have ended: end of stream on one side half-closes the other;
// an error on either side closes both. Both streams must be on the caller's executor.
Task<void> relayStreams(Stream& a, Stream& b);

// Copies a → b until a ends (then half-closes b) or either fails (then closes both).
// Gives the number of bytes copied.
Task<std::size_t> copyStream(Stream& from, Stream& to);

}  // namespace tovra::engine
