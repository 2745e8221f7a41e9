#pragma once

#include <cstdint>
#include <memory>

#include "engine/common/packet.h"
#include "engine/mux/mux_connection.h"
#include "engine/mux/mux_pool.h"

namespace tovra::engine::mux {

// One session as a Stream (TCP) or a PacketConn (UDP), used on the executor of the coroutine that opened
// it; each call runs on the connection's executor and comes back.
StreamPtr makeSessionStream(Executor executor, std::shared_ptr<Connection> connection, std::uint16_t id,
                            std::shared_ptr<Pool> pool);
PacketConnPtr makeSessionPacketConn(Executor executor, std::shared_ptr<Connection> connection,
                                    std::uint16_t id, std::shared_ptr<Pool> pool);

}  // namespace tovra::engine::mux
