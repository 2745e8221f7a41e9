#pragma once

// VLESS with the Vision flow over our own TLS 1.3 client: the first packets both ways go in padded
// blocks (vision_padding.h); once the carried connection is TLS 1.3 and sends application data, each
// direction leaves the outer TLS and its bytes go over the raw connection as they are.

#include <memory>
#include <vector>

#include "engine/common/result.h"
#include "engine/outbound/vmess_header.h"
#include "engine/stream.h"

namespace tovra::engine::tls13 {
class ClientStream;
}

namespace tovra::engine {

// Sends `request` (the VLESS header) with a first block of padding over `outer`, and gives the stream
// of the destination's bytes.
Task<Result<StreamPtr>> openVisionStream(std::unique_ptr<tls13::ClientStream> outer,
                                         std::vector<std::uint8_t> request, const Key16& userId);

}  // namespace tovra::engine
