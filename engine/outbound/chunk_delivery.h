#pragma once

// Hands the payloads of a chunked stream (Shadowsocks, VMess) to a reader's buffer: chunks that fit are
// opened straight into it; a chunk larger than the room left is opened into `spill` and given out over
// the following reads. Writes seal the caller's bytes slice by slice.

#include "engine/common/byte_buffer.h"
#include "engine/crypto/aead.h"
#include "engine/stream.h"

namespace tovra::engine {

// What a chunked stream asks of the stream below in one read, and seals for it in one write.
constexpr std::size_t kChunkReadAhead = 64 * 1024;
constexpr std::size_t kChunkWriteSlice = 64 * 1024;

// Reads more sealed bytes into `in`. The end of the stream inside a chunk is a cut connection, not a
// clean end.
Task<error_code> readMoreChunks(Stream& inner, ByteBuffer& in);

// Seals `plain` slice by slice through `out` and writes each slice to `inner`.
template <class Writer>
Task<IoResult> writeSealed(Stream& inner, Writer& writer, ByteBuffer& out, asio::const_buffer plain)
{
    const auto* p = static_cast<const std::uint8_t*>(plain.data());
    for (std::size_t pos = 0; pos < plain.size();) {
        const std::size_t n = std::min(kChunkWriteSlice, plain.size() - pos);
        out.clear();
        auto room = out.prepare(writer.sealedSize(n));
        out.commit(writer.seal(crypto::Bytes(p + pos, n), room.data()));
        const auto r = co_await inner.writeAll(asio::buffer(out.data(), out.size()));
        if (r.ec)
            co_return IoResult{r.ec, pos};
        pos += n;
    }
    co_return IoResult{{}, plain.size()};
}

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
        d.bytes = spill.take(out, room);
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
        d.bytes = spill.take(out, room);
        if (onePacket)
            spill.clear();  // a datagram larger than the buffer is cut, never split across reads
    }
    return d;
}

}  // namespace tovra::engine
