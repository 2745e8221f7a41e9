#include "engine/outbound/vision_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/common/byte_buffer.h"
#include "engine/outbound/vision_padding.h"
#include "engine/tls13/client_stream.h"
#include "engine/transport/layered_stream.h"

namespace tovra::engine {

namespace {

using vision::Bytes;
using vision::Command;

constexpr std::size_t kReadChunk = 16 * 1024;

class VisionStream final : public Stream
{
public:
    VisionStream(std::unique_ptr<tls13::ClientStream> outer, const Key16& userId)
        : _outer(std::move(outer)), _userId(userId), _sendUserId(userId)
    {
        // The server's last padded block may be followed by raw bytes of the connection.
        _outer->readOneRecordAtATime();
    }

    Task<error_code> start(Bytes request)
    {
        std::vector<std::uint8_t> first(request.begin(), request.end());
        // An empty block hides the header's size (its padding is long) until the program's bytes come.
        vision::appendBlocks(first, {}, Command::more, true, _sendUserId);
        const IoResult w = co_await _outer->writeAll(asio::buffer(first));
        co_return w.ec;
    }

    Executor executor() override { return _outer->executor(); }
    Task<IoResult> readSome(asio::mutable_buffer buffer) override;
    Task<IoResult> writeAll(asio::const_buffer buffer) override;

    Task<error_code> shutdownWrite() override
    {
        if (_upDirect)
            return _outer->lower().shutdownWrite();
        return _outer->shutdownWrite();
    }
    void close() override { _outer->close(); }

private:
    // What the server's bytes are at the front of _in.
    enum class Down {
        responseHead,  // VLESS: version, add-ons length, add-ons
        userId,        // the first block's user id, or unpadded bytes from a server that does not pad
        blocks,
        plain,   // after "end": unframed, inside the outer TLS
        direct,  // after "direct": the raw connection
    };

    // Parses what _in holds; false when it needs more of the outer stream.
    bool advance(error_code& ec);
    void finishBlock()
    {
        _in.consume(_blockSize);
        if (_blockCommand == Command::end)
            _down = Down::plain;
        else if (_blockCommand == Command::direct)
            _down = Down::direct;
    }

    std::unique_ptr<tls13::ClientStream> _outer;
    const Key16 _userId;
    std::optional<Key16> _sendUserId;  // until the first block has carried it
    vision::TlsWatch _watch;           // one for both directions: each needs what the other saw
    // Uplink.
    bool _padding = true;
    bool _upDirect = false;
    std::vector<std::uint8_t> _blocks;
    // Downlink.
    Down _down = Down::responseHead;
    ByteBuffer _in;
    std::span<const std::uint8_t> _content;  // of the block at the front of _in, not yet read
    std::size_t _blockSize = 0;
    Command _blockCommand = Command::more;
};

bool VisionStream::advance(error_code& ec)
{
    switch (_down) {
    case Down::responseHead:
        if (_in.size() < 2 || _in.size() < 2u + _in.data()[1])
            return false;
        if (_in.data()[0] != 0) {
            ec = corruptStreamError();
            return false;
        }
        _in.consume(2u + _in.data()[1]);
        _down = Down::userId;
        return true;
    case Down::userId: {
        const std::size_t n = std::min(_in.size(), _userId.size());
        if (std::memcmp(_in.data(), _userId.data(), n) != 0) {
            _down = Down::plain;
            return true;
        }
        if (n < _userId.size())
            return false;
        _in.consume(n);
        _down = Down::blocks;
        return true;
    }
    case Down::blocks: {
        const vision::BlockParse parsed = vision::parseBlock(_in.bytes());
        if (parsed.malformed) {
            ec = corruptStreamError();
            return false;
        }
        if (!parsed.block)
            return false;
        _content = parsed.block->content;
        _blockSize = parsed.block->size;
        _blockCommand = parsed.block->command;
        _watch.look(_content, true);
        if (_content.empty())
            finishBlock();
        return true;
    }
    case Down::plain:
    case Down::direct: return false;
    }
    return false;
}

Task<IoResult> VisionStream::readSome(asio::mutable_buffer buffer)
{
    if (buffer.size() == 0)
        co_return IoResult{};
    for (;;) {
        if (!_content.empty()) {
            const std::size_t n = std::min(buffer.size(), _content.size());
            std::memcpy(buffer.data(), _content.data(), n);
            _content = _content.subspan(n);
            if (_content.empty())
                finishBlock();
            co_return IoResult{{}, n};
        }
        error_code ec;
        if (advance(ec))
            continue;
        if (ec)
            co_return IoResult{ec, 0};
        if (_down == Down::plain || _down == Down::direct) {
            if (!_in.empty())
                co_return IoResult{{}, _in.take(buffer.data(), buffer.size())};
            if (_down == Down::plain || _outer->hasUnreadPlaintext()) {
                const IoResult r = co_await _outer->readSome(buffer);
                if (!r.ec)
                    _watch.look(Bytes(static_cast<const std::uint8_t*>(buffer.data()), r.bytes), true);
                co_return r;
            }
            // Past the outer TLS: first what it had read ahead, then straight from the connection.
            ByteBuffer& unread = _outer->unreadRecords();
            if (!unread.empty())
                co_return IoResult{{}, unread.take(buffer.data(), buffer.size())};
            co_return co_await _outer->lower().readSome(buffer);
        }
        auto room = _in.prepare(kReadChunk);
        const IoResult r = co_await _outer->readSome(asio::buffer(room.data(), room.size()));
        if (r.ec)
            co_return r;
        _in.commit(r.bytes);
    }
}

Task<IoResult> VisionStream::writeAll(asio::const_buffer buffer)
{
    if (_upDirect)
        co_return co_await _outer->lower().writeAll(buffer);
    if (!_padding)
        co_return co_await _outer->writeAll(buffer);
    const Bytes data(static_cast<const std::uint8_t*>(buffer.data()), buffer.size());
    _watch.look(data, false);
    Command command = Command::more;
    bool longPadding = _watch.isTls();
    if (_watch.isTls() && vision::isWholeApplicationData(data)) {
        command = _watch.canGoDirect() ? Command::direct : Command::end;
        longPadding = false;
    } else if (!_watch.tls12OrLater() && _watch.left() <= 1) {
        command = Command::end;  // not TLS, or not one we can go past: the padding has done its part
    }
    _padding = command == Command::more;
    _blocks.clear();
    vision::appendBlocks(_blocks, data, command, longPadding, _sendUserId);
    const IoResult w = co_await _outer->writeAll(asio::buffer(_blocks));
    if (w.ec)
        co_return w;
    _upDirect = command == Command::direct;
    co_return IoResult{{}, buffer.size()};
}

}  // namespace

Task<Result<StreamPtr>> openVisionStream(std::unique_ptr<tls13::ClientStream> outer,
                                         std::vector<std::uint8_t> request, const Key16& userId)
{
    auto stream = std::make_unique<VisionStream>(std::move(outer), userId);
    if (const error_code ec = co_await stream->start(request))
        co_return Result<StreamPtr>::failure("vless: " + ec.message());
    co_return StreamPtr(std::move(stream));
}

}  // namespace tovra::engine
