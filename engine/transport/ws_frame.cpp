#include "engine/transport/ws_frame.h"

#include <cstring>

#include "engine/common/big_endian.h"

namespace tovra::engine {

std::size_t writeWsFrameHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t payloadSize,
                               const std::uint8_t* mask)
{
    std::size_t n = 0;
    out[n++] = static_cast<std::uint8_t>(0x80 | opcode);
    const std::uint8_t maskBit = mask ? 0x80 : 0;
    if (payloadSize < 126) {
        out[n++] = static_cast<std::uint8_t>(maskBit | payloadSize);
    } else if (payloadSize <= 0xFFFF) {
        out[n++] = maskBit | 126;
        writeBigEndian(out + n, static_cast<std::uint16_t>(payloadSize));
        n += 2;
    } else {
        out[n++] = maskBit | 127;
        writeBigEndian(out + n, payloadSize);
        n += 8;
    }
    if (mask) {
        std::memcpy(out + n, mask, 4);
        n += 4;
    }
    return n;
}

void maskWsPayload(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const std::uint8_t* mask,
                   std::size_t offset)
{
    // Eight bytes at a time with the key rotated to the starting offset.
    std::uint8_t rotated[8];
    for (int i = 0; i < 8; ++i)
        rotated[i] = mask[(offset + i) % 4];
    std::uint64_t word;
    std::memcpy(&word, rotated, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, in + i, 8);
        v ^= word;
        std::memcpy(out + i, &v, 8);
    }
    for (; i < n; ++i)
        out[i] = in[i] ^ rotated[i % 8];
}

WsHeaderParse parseWsFrameHeader(crypto::Bytes in)
{
    if (in.size() < 2)
        return {};
    WsFrameHeader h;
    h.fin = in[0] & 0x80;
    h.opcode = in[0] & 0x0F;
    h.masked = in[1] & 0x80;
    if (in[0] & 0x70)
        return {std::nullopt, true};
    std::uint64_t len = in[1] & 0x7F;
    std::size_t n = 2;
    if (len == 126) {
        if (in.size() < 4)
            return {};
        len = readBigEndian<std::uint16_t>(in.data() + 2);
        n = 4;
    } else if (len == 127) {
        if (in.size() < 10)
            return {};
        len = readBigEndian<std::uint64_t>(in.data() + 2);
        n = 10;
    }
    const bool control = h.opcode & 0x08;
    if (control && (len > 125 || !h.fin))
        return {std::nullopt, true};
    if (h.masked) {
        if (in.size() < n + 4)
            return {};
        std::memcpy(h.mask, in.data() + n, 4);
        n += 4;
    }
    h.payloadSize = len;
    h.headerSize = n;
    return {h, false};
}

}  // namespace tovra::engine
