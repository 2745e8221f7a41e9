#include "engine/tls13/client_stream.h"

#include <cstring>

#include "engine/common/deadline.h"
#include "engine/tls13/alert.h"
#include "engine/tls13/handshake_reader.h"
#include "engine/tls13/key_schedule.h"

namespace tovra::engine::tls13 {

namespace {

constexpr std::uint8_t kNewSessionTicket = 4;
constexpr std::uint8_t kKeyUpdate = 24;
// Well under the AES-GCM limit of 2^24.5 full records per key (RFC 8446 section 5.5).
constexpr std::uint64_t kRecordsPerKey = std::uint64_t(1) << 23;

}  // namespace

ClientStream::ClientStream(std::unique_ptr<RecordLayer> records, HandshakeResult handshake)
    : _records(std::move(records)), _handshake(std::move(handshake))
{
}

void ClientStream::updateKeys(bool askPeer)
{
    _updateKeys = true;
    _askPeer = _askPeer || askPeer;
}

IoResult ClientStream::fail(std::string why)
{
    if (_failure.empty())
        _failure = std::move(why);
    return IoResult{corruptStreamError(), 0};
}

bool ClientStream::onHandshake(Bytes payload)
{
    _postHandshake.insert(_postHandshake.end(), payload.begin(), payload.end());
    while (_postHandshake.size() >= 4) {
        const std::size_t length =
            std::size_t(_postHandshake[1]) << 16 | std::size_t(_postHandshake[2]) << 8 | _postHandshake[3];
        if (length > (1 << 16))
            return false;
        if (_postHandshake.size() < 4 + length)
            return true;
        const std::uint8_t type = _postHandshake[0];
        const std::uint8_t request = length == 1 ? _postHandshake[4] : 0xff;
        _postHandshake.erase(_postHandshake.begin(),
                             _postHandshake.begin() + static_cast<std::ptrdiff_t>(4 + length));
        if (type == kNewSessionTicket)
            continue;
        // A KeyUpdate ends its record: the next one is under the new key.
        if (type != kKeyUpdate || request > 1 || !_postHandshake.empty())
            return false;
        const RecordProtection& read = *_records->readProtection();
        const CipherSuite suite = read.suite();
        _records->setReadKeys(suite, nextTrafficSecret(suite, read.secret()));
        if (request == 1)
            _updateKeys = true;
    }
    return true;
}

Task<std::optional<IoResult>> ClientStream::takeRecord()
{
    RecordLayer::Record record;
    if (const error_code ec = co_await _records->read(record)) {
        if (ec == corruptStreamError())
            co_return fail("tls: " + _records->failure());
        co_return IoResult{ec, 0};
    }
    switch (record.type) {
    case ContentType::applicationData: _pending = record.payload; break;
    case ContentType::handshake:
        if (!onHandshake(record.payload))
            co_return fail("tls: unexpected handshake message after the handshake");
        break;
    case ContentType::alert:
        if (record.payload.size() == 2 && record.payload[1] == kAlertCloseNotify) {
            _peerClosed = true;
            break;
        }
        co_return fail("tls: " + describeAlert(record.payload));
    default: co_return fail("tls: unexpected record after the handshake");
    }
    co_return std::nullopt;
}

Task<IoResult> ClientStream::readSome(asio::mutable_buffer buffer)
{
    if (buffer.size() == 0)
        co_return IoResult{};
    while (_pending.empty()) {
        if (!_failure.empty())
            co_return IoResult{corruptStreamError(), 0};
        if (_peerClosed)
            co_return IoResult{asio::error::eof, 0};
        if (auto ended = co_await takeRecord())
            co_return *ended;
    }
    auto* out = static_cast<std::uint8_t*>(buffer.data());
    std::size_t n = 0;
    for (;;) {
        const std::size_t take = std::min(buffer.size() - n, _pending.size());
        std::memcpy(out + n, _pending.data(), take);
        _pending = _pending.subspan(take);
        n += take;
        // Servers that write small records would otherwise cost one write further on per record: open
        // every record already here that fits. A failure or an end found on the way waits for the next read.
        if (_oneRecordPerRead || n == buffer.size() || !_pending.empty() || _peerClosed ||
            !_failure.empty() || !_records->holdsWholeRecord())
            break;
        if (co_await takeRecord())
            break;
    }
    co_return IoResult{{}, n};
}

Task<IoResult> ClientStream::writeAll(asio::const_buffer buffer)
{
    if (_records->writeProtection()->sequence() >= kRecordsPerKey)
        _updateKeys = true;
    if (_updateKeys) {
        const std::uint8_t update[] = {kKeyUpdate, 0, 0, 1, static_cast<std::uint8_t>(_askPeer ? 1 : 0)};
        _records->append(ContentType::handshake, update);
        const RecordProtection& write = *_records->writeProtection();
        const CipherSuite suite = write.suite();
        _records->setWriteKeys(suite, nextTrafficSecret(suite, write.secret()));
        _updateKeys = _askPeer = false;
    }
    const error_code ec = co_await _records->write(
        ContentType::applicationData, Bytes(static_cast<const std::uint8_t*>(buffer.data()), buffer.size()));
    if (ec)
        co_return IoResult{ec, 0};
    if (buffer.size() == 0) {
        if (const error_code flushed = co_await _records->flush())
            co_return IoResult{flushed, 0};
    }
    co_return IoResult{{}, buffer.size()};
}

Task<error_code> ClientStream::shutdownWrite()
{
    const std::uint8_t closeNotify[] = {1, kAlertCloseNotify};
    if (const error_code ec = co_await _records->write(ContentType::alert, closeNotify))
        co_return ec;
    co_return co_await _records->lower().shutdownWrite();
}

Task<Result<std::unique_ptr<ClientStream>>> connectClient(StreamPtr raw, const ClientOptions& options,
                                                          HandshakeHooks& hooks)
{
    using R = Result<std::unique_ptr<ClientStream>>;
    auto records = std::make_unique<RecordLayer>(std::move(raw));
    const HelloShape& shape = options.shape ? *options.shape : *helloShape("chrome");
    Result<HandshakeResult> result = Result<HandshakeResult>::failure("");
    bool expired = false;
    {
        // A server that accepts and then says nothing must not hold the dial forever.
        Deadline deadline(records->lower().executor(), options.handshakeLimit,
                          [&] { records->lower().close(); });
        result = co_await runHandshake(*records, planHello(shape, options.serverName, options.alpn), hooks);
        expired = deadline.expired();
    }
    if (expired)
        co_return R::failure("tls: handshake timed out");
    if (!result)
        co_return R::failure(result.error());
    co_return std::make_unique<ClientStream>(std::move(records), std::move(result.value()));
}

}  // namespace tovra::engine::tls13
