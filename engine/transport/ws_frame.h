#pragma once

// WebSocket frames (RFC 6455 §5.2): FIN|opcode, MASK|length (7 bits, or 126 + u16, or 127 + u64), the
// 4-byte masking key when MASK is set, then the payload. A client masks every frame; a server never does.

#include <cstdint>
#include <optional>

#include "engine/crypto/aead.h"

namespace tovra::engine {

namespace ws {
constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9,
                       kPong = 0xA;
constexpr std::size_t kMaxHeaderSize = 14;
}  // namespace ws

struct WsFrameHeader
{
    bool fin = true;
    std::uint8_t opcode = ws::kBinary;
    bool masked = false;
    std::uint64_t payloadSize = 0;
    std::uint8_t mask[4] = {};
    std::size_t headerSize = 0;
};

// Writes a header of a final frame at out (room for kMaxHeaderSize); gives its size.
std::size_t writeWsFrameHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t payloadSize,
                               const std::uint8_t* mask);
// XORs n bytes from in into out with the mask, `offset` bytes into the frame's payload.
void maskWsPayload(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const std::uint8_t* mask,
                   std::size_t offset = 0);

struct WsHeaderParse
{
    std::optional<WsFrameHeader> header;  // none while incomplete
    bool malformed = false;               // reserved bits set or a non-minimal control frame
};
WsHeaderParse parseWsFrameHeader(crypto::Bytes in);

}  // namespace tovra::engine
