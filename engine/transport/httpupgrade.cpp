#include "engine/transport/httpupgrade.h"

#include "engine/adapter/registry.h"
#include "engine/common/deadline.h"
#include "engine/transport/http_head.h"
#include "engine/transport/layered_stream.h"
#include "engine/transport/tcp_stream.h"

namespace tovra::engine {

namespace {

// Hands out the bytes that arrived with the answer before reading the connection again.
class UpgradedStream final : public LayeredStream
{
public:
    UpgradedStream(StreamPtr inner, ByteBuffer early)
        : LayeredStream(std::move(inner)), _early(std::move(early))
    {
    }

    Task<IoResult> readSome(asio::mutable_buffer buffer) override
    {
        if (!_early.empty())
            co_return IoResult{{}, _early.take(buffer.data(), buffer.size())};
        co_return co_await _inner->readSome(buffer);
    }
    Task<IoResult> writeAll(asio::const_buffer buffer) override { return _inner->writeAll(buffer); }

private:
    ByteBuffer _early;
};

}  // namespace

Task<Result<StreamPtr>> openHttpUpgrade(StreamPtr inner, std::string path, std::string host)
{
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    if (const auto w = co_await inner->writeAll(asio::buffer(req)); w.ec)
        co_return Result<StreamPtr>::failure("httpupgrade: " + w.ec.message());
    ByteBuffer in;
    Deadline deadline(inner->executor(), kConnectLimit, [s = inner.get()] { s->close(); });
    auto head = co_await readHttpHead(*inner, in);
    if (deadline.expired())
        co_return Result<StreamPtr>::failure("httpupgrade: no answer to the upgrade");
    if (!head)
        co_return Result<StreamPtr>::failure("httpupgrade: " + head.error());
    if (const int status = httpStatus(head.value()); status != 101)
        co_return Result<StreamPtr>::failure("httpupgrade: the server answered HTTP " +
                                             std::to_string(status));
    co_return StreamPtr(std::make_unique<UpgradedStream>(std::move(inner), std::move(in)));
}

}  // namespace tovra::engine

namespace tovra::engine {
namespace {

class HttpUpgradeTransport final : public Transport
{
public:
    HttpUpgradeTransport(std::string path, std::string host) : _path(std::move(path)), _host(std::move(host))
    {
    }

    Task<Result<StreamPtr>> dial(const Destination& server, TransportLower& lower) override
    {
        auto raw = co_await lower.connectSecured(server);
        if (!raw)
            co_return raw;
        StreamPtr stream = std::move(raw.value());
        auto upgraded =
            co_await openHttpUpgrade(std::move(stream), _path, _host.empty() ? server.host() : _host);
        co_return upgraded;
    }

private:
    std::string _path;
    std::string _host;
};

TransportBuilder httpUpgradeNetwork(const JsonNode& streamSettings)
{
    const JsonNode settings = streamSettings.object("httpupgradeSettings");
    std::string path = settings.text("path", "/");
    if (path.empty() || path[0] != '/')
        path.insert(path.begin(), '/');
    const std::string host = settings.text("host");
    return [path, host](TransportEnv&) { return std::make_unique<HttpUpgradeTransport>(path, host); };
}

const bool registered = registerTransport("httpupgrade", httpUpgradeNetwork);

}  // namespace
}  // namespace tovra::engine
