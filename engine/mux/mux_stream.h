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

// A new session to `target` (TCP or UDP by its network) on a connection of `pool`, dialed through
// `inner` when none has room; a Stream or PacketConn on the caller's executor.
Task<Result<StreamPtr>> openSessionStream(std::shared_ptr<Pool> pool, Outbound& inner, TaskGroup& tasks,
                                          Destination target);
Task<Result<PacketConnPtr>> openSessionPacketConn(std::shared_ptr<Pool> pool, Outbound& inner,
                                                  TaskGroup& tasks, Destination target);

}  // namespace tovra::engine::mux
