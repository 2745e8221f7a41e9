#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/ip/udp.hpp>

#include "engine/common/task.h"

namespace tovra::engine::quic {

// Sends packets laid one after another in `packets`, each `sizes[i]` bytes, to `to` in as few system
// calls as the platform allows. Best effort, as UDP is: what the socket refuses is dropped.
void sendPackets(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                 std::span<const std::uint8_t> packets, std::span<const std::uint16_t> sizes);

}  // namespace tovra::engine::quic
