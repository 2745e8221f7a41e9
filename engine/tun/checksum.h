#pragma once

// The Internet checksum (RFC 1071) and its incremental update (RFC 1624), so that rewriting an address
// or a port costs a few additions instead of a pass over the whole packet.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovra::engine::netstack {

// One's-complement sum of the bytes taken as big-endian 16-bit words (an odd last byte is padded),
// added to `initial`, folded to 16 bits but not complemented.
std::uint32_t checksumAdd(std::span<const std::uint8_t> bytes, std::uint32_t initial = 0);
// Folds a running sum and complements it: the value written into a header.
std::uint16_t checksumFinish(std::uint32_t sum);

// The checksum `stored` after the even-length field `before` became `after` (HC' = ~(~HC + ~m + m')).
std::uint16_t checksumUpdate(std::uint16_t stored, std::span<const std::uint8_t> before,
                             std::span<const std::uint8_t> after);

}  // namespace tovra::engine::netstack
