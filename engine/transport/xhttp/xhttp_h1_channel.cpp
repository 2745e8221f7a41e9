// xhttp over HTTP/1.1: the download is a GET on a connection of its own, read as the response body
// (chunked, sized or until close); each upload is a POST with a Content-Length on a kept-alive connection,
// one at a time.

#include <charconv>

#include "engine/transport/http_head.h"
#include "engine/transport/layered_stream.h"
#include "engine/transport/xhttp/xhttp_channel.h"

namespace tovra::engine {
namespace {

constexpr std::size_t kReadAhead = 64 * 1024;
constexpr std::size_t kMaxChunkLine = 1024;

using IdleSlot = std::shared_ptr<StreamPtr>;

class H1ResponseBody final : public Stream
{
public:
    H1ResponseBody(StreamPtr connection, IdleSlot idle) : _c(std::move(connection)), _idle(std::move(idle)) {}

    Executor executor() override { return _c->executor(); }

    Task<IoResult> readSome(asio::mutable_buffer buffer) override
    {
        if (!_headRead) {
            if (auto ec = co_await readHead())
                co_return IoResult{ec, 0};
        }
        for (;;) {
            if (_left > 0) {
                if (_in.empty()) {
                    if (auto ec = co_await fill())
                        co_return IoResult{ec, 0};
                }
                const std::size_t n = _in.take(
                    buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(_left, buffer.size())));
                _left -= n;
                if (_left == 0 && _framing == Framing::chunked)
                    _chunkEnd = true;
                if (_left == 0 && _framing == Framing::sized)
                    finish();
                co_return IoResult{{}, n};
            }
            if (_framing == Framing::untilClose) {
                if (!_in.empty())
                    co_return IoResult{{}, _in.take(buffer.data(), buffer.size())};
                co_return co_await _c->readSome(buffer);
            }
            if (_done)
                co_return IoResult{asio::error::eof, 0};
            // The next line of the chunked framing.
            const auto bytes = _in.bytes();
            const auto at =
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()).find("\r\n");
            if (at == std::string_view::npos) {
                if (_in.size() > kMaxChunkLine)
                    co_return IoResult{corruptStreamError(), 0};
                if (auto ec = co_await fill())
                    co_return IoResult{ec, 0};
                continue;
            }
            const std::string line(reinterpret_cast<const char*>(bytes.data()), at);
            _in.consume(at + 2);
            if (_chunkEnd) {
                _chunkEnd = false;
                if (!line.empty())
                    co_return IoResult{corruptStreamError(), 0};
            } else if (_trailers) {
                if (line.empty()) {
                    finish();
                    co_return IoResult{asio::error::eof, 0};
                }
            } else {
                const std::string_view size = std::string_view(line).substr(0, line.find(';'));
                std::uint64_t n = 0;
                const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
                if (ec != std::errc() || end != size.data() + size.size())
                    co_return IoResult{corruptStreamError(), 0};
                _trailers = n == 0;
                _left = n;
            }
        }
    }

    Task<IoResult> writeAll(asio::const_buffer) override { co_return IoResult{asio::error::broken_pipe, 0}; }
    Task<error_code> shutdownWrite() override { co_return error_code{}; }
    void close() override
    {
        if (_c)
            _c->close();
    }

private:
    enum class Framing { sized, chunked, untilClose };

    Task<error_code> readHead()
    {
        auto head = co_await readHttpHead(*_c, _in);
        if (!head)
            co_return asio::error::connection_reset;
        if (httpStatus(head.value()) != 200)
            co_return refusedByServer();
        _headRead = true;
        const auto encoding = httpHeader(head.value(), "Transfer-Encoding");
        const auto length = httpHeader(head.value(), "Content-Length");
        const auto connection = httpHeader(head.value(), "Connection");
        _keepAlive = !(connection && (*connection == "close" || *connection == "Close"));
        if (encoding && encoding->find("chunked") != std::string::npos) {
            _framing = Framing::chunked;
        } else if (length) {
            _framing = Framing::sized;
            std::from_chars(length->data(), length->data() + length->size(), _left);
            if (_left == 0)
                finish();
        } else {
            _framing = Framing::untilClose;
        }
        co_return error_code{};
    }

    Task<error_code> fill()
    {
        auto room = _in.prepare(kReadAhead);
        const auto r = co_await _c->readSome(asio::buffer(room.data(), room.size()));
        if (r.ec)
            co_return r.ec == asio::error::eof ? error_code(asio::error::connection_reset) : r.ec;
        _in.commit(r.bytes);
        co_return error_code{};
    }

    // The whole response is in: the connection can carry the next request.
    void finish()
    {
        _done = true;
        if (_idle && _keepAlive && _in.empty())
            *_idle = std::move(_c);
    }

    StreamPtr _c;
    IdleSlot _idle;
    ByteBuffer _in{kReadAhead};
    bool _headRead = false;
    bool _keepAlive = false;
    Framing _framing = Framing::untilClose;
    std::uint64_t _left = 0;
    bool _chunkEnd = false;
    bool _trailers = false;
    bool _done = false;
};

class H1Channel final : public XhttpChannel
{
public:
    H1Channel(TransportLower& lower, Destination server, std::string host)
        : _lower(lower), _server(std::move(server)), _host(std::move(host))
    {
    }

    Task<Result<StreamPtr>> open(XhttpRequest request) override
    {
        StreamPtr c;
        if (request.body && *_idle)
            c = std::move(*_idle);
        if (!c) {
            auto connected = co_await _lower.connectSecured(_server);
            if (!connected)
                co_return connected;
            c = std::move(connected.value());
        }
        std::string head = request.method + " " + request.path + " HTTP/1.1\r\nHost: " + _host + "\r\n";
        for (const auto& [name, value] : request.headers)
            head += name + ": " + value + "\r\n";
        if (request.body)
            head += "Content-Length: " + std::to_string(request.body->size()) + "\r\n\r\n" + *request.body;
        else
            head += "\r\n";
        if (const auto w = co_await c->writeAll(asio::buffer(head)); w.ec)
            co_return Result<StreamPtr>::failure("xhttp: " + w.ec.message());
        co_return StreamPtr(std::make_unique<H1ResponseBody>(std::move(c), request.body ? _idle : nullptr));
    }
    std::size_t parallelPosts() const override { return 1; }

private:
    TransportLower& _lower;
    Destination _server;
    std::string _host;
    IdleSlot _idle = std::make_shared<StreamPtr>();
};

}  // namespace

std::unique_ptr<XhttpChannel> xhttpH1Channel(TransportLower& lower, Destination server, std::string host)
{
    return std::make_unique<H1Channel>(lower, std::move(server), std::move(host));
}

}  // namespace tovra::engine
