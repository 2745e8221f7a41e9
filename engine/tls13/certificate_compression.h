#pragma once

// CompressedCertificate (RFC 8879): the Certificate message a server compressed with one of the
// algorithms our hello offered.

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/tls13/wire.h"

namespace tovra::engine::tls13 {

inline constexpr std::uint16_t kCompressZlib = 1, kCompressBrotli = 2;

// The Certificate message body inside a CompressedCertificate body; none when malformed, compressed with
// an algorithm not in `offered` or that we cannot undo, or not inflating to exactly the length it states.
std::optional<ByteVector> decompressCertificate(Bytes body, const std::vector<std::uint16_t>& offered);

}  // namespace tovra::engine::tls13
