#include "engine/tls13/record_layer.h"

#include "engine/transport/layered_stream.h"

namespace tovra::engine::tls13 {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Sealed records gathered into one write below.
constexpr std::size_t kWriteBatch = 64 * 1024;

}  // namespace

RecordLayer::RecordLayer(StreamPtr lower) : _lower(std::move(lower)), _in(kReadChunk + kMaxCiphertext) {}

error_code RecordLayer::fail(std::string why)
{
    _failure = std::move(why);
    return corruptStreamError();
}

bool RecordLayer::holdsWholeRecord() const
{
    return _in.size() >= kRecordHeaderSize &&
           _in.size() >= kRecordHeaderSize + (std::size_t(_in.data()[3]) << 8 | _in.data()[4]);
}

Task<error_code> RecordLayer::read(Record& record)
{
    for (;;) {
        if (_in.size() >= kRecordHeaderSize) {
            const std::uint8_t* h = _in.data();
            const std::size_t length = std::size_t(h[3]) << 8 | h[4];
            const auto type = static_cast<ContentType>(h[0]);
            if (type < ContentType::changeCipherSpec || type > ContentType::applicationData || h[1] != 0x03)
                co_return fail("not a TLS record");
            if (length > kMaxCiphertext || (!_read && length > kMaxPlaintext))
                co_return fail("record over the size limit");
            if (_in.size() >= kRecordHeaderSize + length) {
                std::span<std::uint8_t> whole(_in.data(), kRecordHeaderSize + length);
                _in.consume(whole.size());  // the bytes stay in place until the next read
                const std::span<std::uint8_t> body = whole.subspan(kRecordHeaderSize);
                // change_cipher_spec is never protected (middlebox compatibility).
                if (!_read || type == ContentType::changeCipherSpec) {
                    if (_read && type != ContentType::changeCipherSpec)
                        co_return fail("unprotected record after the handshake keys");
                    record = Record{type, body};
                    co_return error_code{};
                }
                if (type != ContentType::applicationData)
                    co_return fail("unprotected record after the handshake keys");
                const auto opened = _read->open(whole);
                if (!opened)
                    co_return fail("record failed authentication");
                record = Record{opened->type, opened->plaintext};
                co_return error_code{};
            }
        }
        auto room = _in.prepare(kReadChunk);
        const IoResult r = co_await _lower->readSome(asio::buffer(room.data(), room.size()));
        if (r.ec)
            co_return r.ec;
        _in.commit(r.bytes);
    }
}

void RecordLayer::append(ContentType type, Bytes data)
{
    do {
        const Bytes piece = data.first(std::min(data.size(), kMaxPlaintext));
        data = data.subspan(piece.size());
        const std::size_t at = _out.size();
        if (_write) {
            _out.resize(at + RecordProtection::sealedSize(piece.size()));
            _write->seal(type, piece, _out.data() + at);
        } else {
            _out.resize(at + kRecordHeaderSize + piece.size());
            writeRecordHeader(_out.data() + at, type, piece.size());
            std::copy(piece.begin(), piece.end(),
                      _out.begin() + static_cast<std::ptrdiff_t>(at + kRecordHeaderSize));
        }
    } while (!data.empty());
}

Task<error_code> RecordLayer::flush()
{
    if (_out.empty())
        co_return error_code{};
    const IoResult r = co_await _lower->writeAll(asio::buffer(_out.data(), _out.size()));
    _out.clear();
    co_return r.ec;
}

Task<error_code> RecordLayer::writeRaw(Bytes bytes)
{
    const IoResult r = co_await _lower->writeAll(asio::buffer(bytes.data(), bytes.size()));
    co_return r.ec;
}

Task<error_code> RecordLayer::write(ContentType type, Bytes data)
{
    while (!data.empty()) {
        const Bytes batch = data.first(std::min(data.size(), kWriteBatch));
        data = data.subspan(batch.size());
        append(type, batch);
        if (const error_code ec = co_await flush())
            co_return ec;
    }
    co_return error_code{};
}

}  // namespace tovra::engine::tls13
