#pragma once

#include <memory>

#include "engine/quic/quic_connection.h"

namespace tovra::engine::quic {

// Opens a bidirectional QUIC stream as a Stream used on the caller's executor.
Task<Result<StreamPtr>> openQuicStream(std::shared_ptr<QuicConnection> connection);

}  // namespace tovra::engine::quic
