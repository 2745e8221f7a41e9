#pragma once

// Packets of the given sizes laid end to end, each byte telling which packet and place it is: a packet
// that comes out merged, cut or reordered shows in its bytes.

#include <cstdint>
#include <numeric>
#include <vector>

namespace tovra::engine::quic {

inline std::vector<std::uint8_t> numberedPackets(const std::vector<std::uint16_t>& sizes)
{
    std::vector<std::uint8_t> packets(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}));
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        for (std::size_t j = 0; j < sizes[i]; ++j)
            packets[at++] = static_cast<std::uint8_t>(i * 31 + j);
    return packets;
}

}  // namespace tovra::engine::quic
