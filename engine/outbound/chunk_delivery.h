#pragma once

// Hands the payloads of a chunked stream (Shadowsocks, VMess) to a reader's buffer: chunks that fit are
// opened straight into it; a chunk larger than the room left is opened into `spill` and given out over
// the following reads.

#include <cstring>

#include "engine/transport/byte_buffer.h"

namespace tovra::engine {

struct Delivery
{
    std::size_t bytes = 0;
    bool corrupt = false;
    bool ended = false;  // the stream's own end marker arrived
};

// `onePacket`: stop after one chunk, so that each read gives one datagram.
template <class Reader>
Delivery deliverChunks(Reader& reader, ByteBuffer& in, ByteBuffer& spill, std::uint8_t* out, std::size_t room,
                       bool onePacket = false)
{
    Delivery d;
    if (!spill.empty()) {
        d.bytes = std::min(room, spill.size());
        std::memcpy(out, spill.data(), d.bytes);
        spill.consume(d.bytes);
        return d;
    }
    while (d.bytes < room) {
        const auto s = reader.poll(in);
        if (s == Reader::Status::corrupt) {
            d.corrupt = true;
            return d;
        }
        if constexpr (requires { Reader::Status::end; }) {
            if (s == Reader::Status::end) {
                d.ended = true;
                return d;
            }
        }
        if (s == Reader::Status::needMore)
            break;
        const std::size_t n = reader.payloadSize();
        if (n <= room - d.bytes) {
            if (!reader.openPayload(in, out + d.bytes)) {
                d.corrupt = true;
                return d;
            }
            d.bytes += n;
            if (onePacket && n > 0)
                break;
            continue;
        }
        if (d.bytes > 0)
            break;
        auto space = spill.prepare(n);
        if (!reader.openPayload(in, space.data())) {
            d.corrupt = true;
            return d;
        }
        spill.commit(n);
        d.bytes = room;
        std::memcpy(out, spill.data(), room);
        spill.consume(room);
        if (onePacket)
            spill.clear();  // a datagram larger than the buffer is cut, never split across reads
    }
    return d;
}

}  // namespace tovra::engine
