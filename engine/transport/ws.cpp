#include "engine/transport/ws.h"

#include <cstring>

#include "engine/adapter/registry.h"
#include "engine/common/deadline.h"
#include "engine/crypto/digest.h"
#include "engine/transport/http_head.h"
#include "engine/transport/layered_stream.h"
#include "engine/transport/tcp_stream.h"
#include "engine/transport/ws_frame.h"

namespace tovra::engine {

namespace {

constexpr std::size_t kFrameSlice = 64 * 1024;
constexpr std::size_t kReadAhead = 64 * 1024;
constexpr std::size_t kWriteBatch = 256 * 1024;
constexpr std::size_t kMaxEarlyData = 8 * 1024;

class WsStream final : public LayeredStream
{
public:
    WsStream(StreamPtr inner, WsOptions options)
        : LayeredStream(std::move(inner)), _options(std::move(options))
    {
        std::uint8_t key[16];
        crypto::randomBytes(key);
        _key = crypto::toBase64(key);
    }

    // Sends the upgrade request, with early data when given.
    Task<error_code> sendUpgrade(crypto::Bytes early)
    {
        std::string req = "GET " + _options.path + " HTTP/1.1\r\nHost: " + _options.host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + _key +
                          "\r\nSec-WebSocket-Version: 13\r\n";
        for (const auto& [name, value] : _options.headers)
            req += name + ": " + value + "\r\n";
        if (!early.empty())
            req += "Sec-WebSocket-Protocol: " + crypto::toBase64(early, true) + "\r\n";
        req += "\r\n";
        _upgradeSent = true;
        co_return (co_await _inner->writeAll(asio::buffer(req))).ec;
    }

    // Checks the server's answer; what follows it stays in _in as frame bytes.
    Task<std::string> readUpgradeAnswer()
    {
        auto head = co_await readHttpHead(*_inner, _in);
        if (!head)
            co_return "websocket: " + head.error();
        const int status = httpStatus(head.value());
        if (status != 101)
            co_return "websocket: the server answered HTTP " + std::to_string(status);
        const auto expected =
            crypto::toBase64(crypto::sha1(crypto::asBytes(_key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")));
        if (httpHeader(head.value(), "Sec-WebSocket-Accept") != expected)
            co_return std::string("websocket: wrong Sec-WebSocket-Accept");
        _upgraded = true;
        co_return std::string();
    }

    Task<IoResult> readSome(asio::mutable_buffer buffer) override
    {
        if (!_upgradeSent) {
            if (auto ec = co_await sendUpgrade({}))
                co_return IoResult{ec, 0};
        }
        if (!_upgraded) {
            if (!(co_await readUpgradeAnswer()).empty())
                co_return IoResult{asio::error::connection_refused, 0};
        }
        // Fills the buffer from every frame already received before reading again: servers send small
        // frames, and one frame per read would cost the layer above a write per frame.
        auto* out = static_cast<std::uint8_t*>(buffer.data());
        std::size_t got = 0;
        for (;;) {
            if (_frameLeft > 0 && !_in.empty()) {
                const std::size_t room = _frameData ? buffer.size() - got : _in.size();
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(_frameLeft, std::min(room, _in.size())));
                if (_frameData) {  // a control frame's payload is not ours to deliver
                    if (_frameMasked)
                        maskWsPayload(_in.data(), out + got, n, _frameMask, _frameOffset);
                    else
                        std::memcpy(out + got, _in.data(), n);
                    got += n;
                }
                _in.consume(n);
                _frameLeft -= n;
                _frameOffset += n;
                if (got == buffer.size())
                    co_return IoResult{{}, got};
                continue;
            }
            if (_frameLeft == 0) {
                const auto parsed = parseWsFrameHeader(_in.bytes());
                if (parsed.malformed || (parsed.header && parsed.header->opcode == ws::kClose)) {
                    if (got > 0)
                        co_return IoResult{{}, got};  // the bytes before it first; the end on the next read
                    co_return IoResult{parsed.malformed ? corruptStreamError() : asio::error::eof, 0};
                }
                if (parsed.header) {
                    const auto& h = *parsed.header;
                    _in.consume(h.headerSize);
                    _frameData =
                        h.opcode == ws::kBinary || h.opcode == ws::kText || h.opcode == ws::kContinuation;
                    _frameLeft = h.payloadSize;
                    _frameMasked = h.masked;
                    std::memcpy(_frameMask, h.mask, 4);
                    _frameOffset = 0;
                    continue;
                }
            }
            if (got > 0)
                co_return IoResult{{}, got};
            auto room = _in.prepare(kReadAhead);
            const auto r = co_await _inner->readSome(asio::buffer(room.data(), room.size()));
            if (r.ec)
                co_return IoResult{r.ec, 0};
            _in.commit(r.bytes);
        }
    }

    Task<IoResult> writeAll(asio::const_buffer buffer) override
    {
        const auto* p = static_cast<const std::uint8_t*>(buffer.data());
        std::size_t pos = 0;
        if (!_upgradeSent) {
            const std::size_t early = std::min({_options.earlyData, buffer.size(), kMaxEarlyData});
            if (auto ec = co_await sendUpgrade(crypto::Bytes(p, early)))
                co_return IoResult{ec, 0};
            pos = early;
        }
        // Every frame of one write leaves in one write below (one TLS record rather than one per frame).
        _out.clear();
        std::size_t framed = pos;
        while (framed < buffer.size()) {
            const std::size_t n = std::min(kFrameSlice, buffer.size() - framed);
            std::uint8_t mask[4];
            crypto::randomBytes(mask);
            auto room = _out.prepare(ws::kMaxHeaderSize + n);
            const std::size_t h = writeWsFrameHeader(room.data(), ws::kBinary, n, mask);
            maskWsPayload(p + framed, room.data() + h, n, mask);
            _out.commit(h + n);
            framed += n;
            if (_out.size() >= kWriteBatch || framed == buffer.size()) {
                const auto r = co_await _inner->writeAll(asio::buffer(_out.data(), _out.size()));
                if (r.ec)
                    co_return IoResult{r.ec, pos};
                _out.clear();
                pos = framed;
            }
        }
        co_return IoResult{{}, buffer.size()};
    }

    // A WebSocket has no half-close: a close frame would end both directions, so the layer above (which
    // has its own end marker where the protocol has one) keeps the connection until it closes it.
    Task<error_code> shutdownWrite() override { co_return error_code{}; }

private:
    WsOptions _options;
    std::string _key;
    bool _upgradeSent = false;
    bool _upgraded = false;
    ByteBuffer _in{kReadAhead};
    ByteBuffer _out;
    std::uint64_t _frameLeft = 0;
    std::size_t _frameOffset = 0;
    bool _frameMasked = false;
    bool _frameData = false;
    std::uint8_t _frameMask[4] = {};
};

}  // namespace

WsOptions wsOptionsFromPath(std::string path)
{
    WsOptions o;
    if (path.empty() || path[0] != '/')
        path.insert(path.begin(), '/');
    const auto q = path.find('?');
    if (q != std::string::npos) {
        std::string query = path.substr(q + 1);
        path.resize(q);
        std::string kept;
        std::size_t start = 0;
        while (start <= query.size()) {
            const auto amp = query.find('&', start);
            const std::string part = query.substr(start, amp == std::string::npos ? query.npos : amp - start);
            if (part.rfind("ed=", 0) == 0) {
                o.earlyData = static_cast<std::size_t>(std::strtoul(part.c_str() + 3, nullptr, 10));
            } else if (!part.empty()) {
                kept += (kept.empty() ? "" : "&") + part;
            }
            if (amp == std::string::npos)
                break;
            start = amp + 1;
        }
        if (!kept.empty())
            path += "?" + kept;
    }
    o.path = path;
    return o;
}

Task<Result<StreamPtr>> openWebSocket(StreamPtr inner, WsOptions options)
{
    const bool early = options.earlyData > 0;
    auto stream = std::make_unique<WsStream>(std::move(inner), std::move(options));
    if (!early) {
        Deadline deadline(stream->executor(), kConnectLimit, [s = stream.get()] { s->close(); });
        if (auto ec = co_await stream->sendUpgrade({}))
            co_return Result<StreamPtr>::failure("websocket: " + ec.message());
        auto error = co_await stream->readUpgradeAnswer();
        if (deadline.expired())
            error = "websocket: no answer to the upgrade";
        if (!error.empty())
            co_return Result<StreamPtr>::failure(error);
    }
    co_return StreamPtr(std::move(stream));
}

}  // namespace tovra::engine

namespace tovra::engine {
namespace {

class WsTransport final : public Transport
{
public:
    explicit WsTransport(WsOptions options) : _options(std::move(options)) {}

    Task<Result<StreamPtr>> dial(const Destination& server, TransportLower& lower) override
    {
        auto raw = co_await lower.connectSecured(server);
        if (!raw)
            co_return raw;
        WsOptions options = _options;
        if (options.host.empty())
            options.host = server.host();
        StreamPtr stream = std::move(raw.value());
        auto upgraded = co_await openWebSocket(std::move(stream), std::move(options));
        co_return upgraded;
    }

private:
    WsOptions _options;
};

TransportBuilder wsNetwork(const JsonNode& streamSettings)
{
    const JsonNode settings = streamSettings.object("wsSettings");
    WsOptions options = wsOptionsFromPath(settings.text("path", "/"));
    options.host = settings.text("host");
    const JsonNode headers = settings.object("headers");
    for (const auto& item : headers.json().items()) {
        const std::string value = headers.text(item.key());
        if (item.key() == "Host" || item.key() == "host") {
            if (options.host.empty())
                options.host = value;
        } else {
            options.headers.emplace_back(item.key(), value);
        }
    }
    // The other spelling of early data: a size and the header that carries it.
    const auto maxEarly = settings.integer("maxEarlyData", 0, 0, 64 * 1024);
    if (maxEarly > 0) {
        const std::string header = settings.text("earlyDataHeaderName", "Sec-WebSocket-Protocol");
        if (header != "Sec-WebSocket-Protocol")
            settings.unsupportedValue("earlyDataHeaderName", header);
        options.earlyData = static_cast<std::size_t>(maxEarly);
    }
    return [options](TransportEnv&) { return std::make_unique<WsTransport>(options); };
}

const bool registered = registerTransport("ws", wsNetwork);

}  // namespace
}  // namespace tovra::engine
