#include "engine/transport/http_header.h"

#include "engine/crypto/digest.h"
#include "engine/transport/http_head.h"
#include "engine/transport/layered_stream.h"

namespace tovra::engine {

namespace {

const std::string& pick(const std::vector<std::string>& values)
{
    std::uint32_t r = 0;
    crypto::randomBytes(crypto::MutableBytes(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
    return values[r % values.size()];
}

class HttpHeaderStream final : public LayeredStream
{
public:
    HttpHeaderStream(StreamPtr inner, HttpHeaderOptions options)
        : LayeredStream(std::move(inner)), _options(std::move(options))
    {
    }

    Task<IoResult> readSome(asio::mutable_buffer buffer) override
    {
        if (!_headSkipped) {
            auto head = co_await readHttpHead(*_inner, _in);
            if (!head)
                co_return IoResult{corruptStreamError(), 0};
            _headSkipped = true;
        }
        if (!_in.empty())
            co_return IoResult{{}, _in.take(buffer.data(), buffer.size())};
        co_return co_await _inner->readSome(buffer);
    }

    Task<IoResult> writeAll(asio::const_buffer buffer) override
    {
        if (_headSent)
            co_return co_await _inner->writeAll(buffer);
        // The head and the first data leave in one write, like a real request with a body.
        std::string first = httpHeaderRequest(_options);
        first.append(static_cast<const char*>(buffer.data()), buffer.size());
        _headSent = true;
        const auto r = co_await _inner->writeAll(asio::buffer(first));
        co_return IoResult{r.ec, r.ec ? 0 : buffer.size()};
    }

private:
    HttpHeaderOptions _options;
    bool _headSent = false;
    bool _headSkipped = false;
    ByteBuffer _in;
};

}  // namespace

std::string httpHeaderRequest(const HttpHeaderOptions& options)
{
    std::string head = options.method + " " + pick(options.paths) + " HTTP/" + options.version + "\r\n";
    for (const auto& [name, values] : options.headers)
        if (!values.empty())
            head += name + ": " + pick(values) + "\r\n";
    head += "\r\n";
    return head;
}

StreamPtr wrapHttpHeader(StreamPtr inner, HttpHeaderOptions options)
{
    return std::make_unique<HttpHeaderStream>(std::move(inner), std::move(options));
}

}  // namespace tovra::engine

namespace tovra::engine {
namespace {

class HttpHeaderTransport final : public Transport
{
public:
    explicit HttpHeaderTransport(HttpHeaderOptions options) : _options(std::move(options)) {}

    Task<Result<StreamPtr>> dial(const Destination& server, TransportLower& lower) override
    {
        auto raw = co_await lower.connectSecured(server);
        if (!raw)
            co_return raw;
        co_return wrapHttpHeader(std::move(raw.value()), _options);
    }

private:
    HttpHeaderOptions _options;
};

}  // namespace

TransportBuilder httpHeaderTransport(const JsonNode& header)
{
    const JsonNode request = header.object("request");
    HttpHeaderOptions options;
    options.method = request.text("method", "GET");
    options.version = request.text("version", "1.1");
    auto paths = request.texts("path");
    if (!paths.empty())
        options.paths = std::move(paths);
    const JsonNode headers = request.object("headers");
    for (const auto& item : headers.json().items())
        options.headers.emplace_back(item.key(), headers.texts(item.key()));
    return [options](TransportEnv&) { return std::make_unique<HttpHeaderTransport>(options); };
}

}  // namespace tovra::engine
