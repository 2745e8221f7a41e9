#include "engine/outbound/packet_stream.h"

#include <cstring>

#include "engine/common/byte_buffer.h"
#include "engine/transport/layered_stream.h"

namespace tovra::engine {

namespace {

constexpr std::size_t kMaxDatagram = 64 * 1024;

class StreamPacketConn final : public PacketConn
{
public:
    StreamPacketConn(StreamPtr stream, std::unique_ptr<PacketFraming> framing, Destination flow)
        : _stream(std::move(stream)), _framing(std::move(framing)), _flow(std::move(flow)),
          _in(kMaxDatagram + 512)
    {
    }

    Executor executor() override { return _stream->executor(); }

    Task<error_code> sendTo(asio::const_buffer payload, const Destination& to) override
    {
        if (!_framing)
            co_return (co_await _stream->writeAll(payload)).ec;
        _out.clear();
        if (!_framing->encode(
                _out, crypto::Bytes(static_cast<const std::uint8_t*>(payload.data()), payload.size()), to))
            co_return make_error_code(asio::error::message_size);
        co_return (co_await _stream->writeAll(asio::buffer(_out))).ec;
    }

    Task<IoResult> receiveFrom(asio::mutable_buffer buffer, Destination& from) override
    {
        if (!_framing) {
            const auto r = co_await _stream->readSome(buffer);
            from = _flow;
            co_return r;
        }
        for (;;) {
            const auto d = _framing->decode(_in.bytes());
            if (d.kind == PacketFraming::DecodeResult::malformed)
                co_return IoResult{corruptStreamError(), 0};
            if (d.kind == PacketFraming::DecodeResult::packet) {
                from = d.from.port != 0 ? d.from : _flow;
                const std::size_t n = std::min(d.payloadSize, buffer.size());
                std::memcpy(buffer.data(), _in.data() + d.payloadAt, n);
                _in.consume(d.payloadAt + d.payloadSize);
                co_return IoResult{{}, n};
            }
            auto room = _in.prepare(16 * 1024);
            const auto r = co_await _stream->readSome(asio::buffer(room.data(), room.size()));
            if (r.ec)
                co_return IoResult{r.ec, 0};
            _in.commit(r.bytes);
        }
    }

    void close() override { _stream->close(); }

private:
    StreamPtr _stream;
    std::unique_ptr<PacketFraming> _framing;
    Destination _flow;
    ByteBuffer _in;
    std::vector<std::uint8_t> _out;
};

}  // namespace

PacketConnPtr makePacketStream(StreamPtr stream, std::unique_ptr<PacketFraming> framing, Destination flow)
{
    return std::make_unique<StreamPacketConn>(std::move(stream), std::move(framing), std::move(flow));
}

}  // namespace tovra::engine
