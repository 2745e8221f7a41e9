#include "engine/tls13/handshake_reader.h"

#include "engine/tls13/alert.h"

namespace tovra::engine::tls13 {

namespace {

// Certificate chains are the largest messages; anything far beyond is not a server we can talk to.
constexpr std::size_t kMaxMessage = 256 * 1024;

}  // namespace

std::string describeAlert(Bytes payload)
{
    if (payload.size() != 2)
        return "a malformed alert";
    return "the server sent " + alertName(payload[1]);
}

Task<std::string> HandshakeReader::next(Message& message)
{
    for (;;) {
        const std::size_t left = _buffer.size() - _consumed;
        if (left >= 4) {
            const std::uint8_t* h = _buffer.data() + _consumed;
            const std::size_t length = std::size_t(h[1]) << 16 | std::size_t(h[2]) << 8 | h[3];
            if (length > kMaxMessage)
                co_return "handshake message over the size limit";
            if (left >= 4 + length) {
                message.type = h[0];
                message.raw = Bytes(h, 4 + length);
                message.body = message.raw.subspan(4);
                _consumed += 4 + length;
                co_return std::string();
            }
        }
        if (_consumed == _buffer.size()) {
            _buffer.clear();
            _consumed = 0;
        }
        RecordLayer::Record record;
        if (const error_code ec = co_await _records.read(record)) {
            if (ec == asio::error::eof)
                co_return "the server closed the connection during the handshake";
            co_return _records.failure().empty() ? ec.message() : _records.failure();
        }
        switch (record.type) {
        case ContentType::changeCipherSpec:
            if (record.payload.size() != 1 || record.payload[0] != 1)
                co_return "malformed change_cipher_spec";
            break;
        case ContentType::alert: co_return describeAlert(record.payload);
        case ContentType::handshake:
            if (record.payload.empty())
                co_return "empty handshake record";
            _buffer.insert(_buffer.end(), record.payload.begin(), record.payload.end());
            break;
        default: co_return "application data during the handshake";
        }
    }
}

}  // namespace tovra::engine::tls13
