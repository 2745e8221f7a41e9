// The "grpc" network: each connection to the proxy is one call of the tunnel service, a POST to
// "/<serviceName>/Tun" (or "TunMulti") on a shared HTTP/2 connection, both directions streaming gRPC
// messages that carry the bytes (grpc_hunk.h). The request's end is the upload's end; the response's
// end (with its trailers) is the download's.

#include <boost/asio/this_coro.hpp>

#include "engine/adapter/registry.h"
#include "engine/common/byte_buffer.h"
#include "engine/transport/grpc/grpc_hunk.h"
#include "engine/transport/h2/h2_pool.h"
#include "engine/transport/h2/h2_target.h"
#include "engine/transport/layered_stream.h"

namespace tovra::engine {
namespace {

constexpr std::size_t kMessageSlice = 64 * 1024;
constexpr std::size_t kReadAhead = 64 * 1024;

struct GrpcOptions
{
    std::string path;
    std::string authority;
    std::string userAgent;
    std::string scheme;
    H2Settings h2;
};

class GrpcStream final : public Stream
{
public:
    GrpcStream(std::unique_ptr<H2Pool::Lease> lease, std::unique_ptr<H2Stream> call)
        : _lease(std::move(lease)), _call(std::move(call))
    {
    }

    Executor executor() override { return _call->executor(); }

    Task<IoResult> readSome(asio::mutable_buffer buffer) override
    {
        if (!_answered) {
            auto head = co_await _call->response();
            if (!head || head.value().status != 200)
                co_return IoResult{asio::error::connection_refused, 0};
            _answered = true;
        }
        const std::span<std::uint8_t> out(static_cast<std::uint8_t*>(buffer.data()), buffer.size());
        for (;;) {
            const auto step = _reader.next(_in, out);
            if (step.step == grpc::HunkReader::Step::malformed)
                co_return IoResult{corruptStreamError(), 0};
            if (step.step == grpc::HunkReader::Step::bytes && step.bytes > 0)
                co_return IoResult{{}, step.bytes};
            if (step.step == grpc::HunkReader::Step::bytes)
                continue;  // an empty field
            auto room = _in.prepare(kReadAhead);
            const auto r = co_await _call->readSome(asio::buffer(room.data(), room.size()));
            if (r.ec)
                co_return IoResult{r.ec, 0};
            _in.commit(r.bytes);
        }
    }

    Task<IoResult> writeAll(asio::const_buffer buffer) override
    {
        const auto* p = static_cast<const std::uint8_t*>(buffer.data());
        for (std::size_t pos = 0; pos < buffer.size();) {
            const std::size_t n = std::min(kMessageSlice, buffer.size() - pos);
            _out.clear();
            auto room = _out.prepare(grpc::kMaxPrefix + n);
            const std::size_t head = grpc::writeHunkPrefix(room.data(), n);
            std::memcpy(room.data() + head, p + pos, n);
            _out.commit(head + n);
            const auto w = co_await _call->writeAll(asio::buffer(_out.data(), _out.size()));
            if (w.ec)
                co_return IoResult{w.ec, pos};
            pos += n;
        }
        co_return IoResult{{}, buffer.size()};
    }

    Task<error_code> shutdownWrite() override { return _call->shutdownWrite(); }
    void close() override { _call->close(); }

private:
    std::unique_ptr<H2Pool::Lease> _lease;
    std::unique_ptr<H2Stream> _call;
    bool _answered = false;
    grpc::HunkReader _reader;
    ByteBuffer _in{kReadAhead};
    ByteBuffer _out;
};

class GrpcTransport final : public Transport
{
public:
    GrpcTransport(GrpcOptions options, TaskGroup& tasks)
        : _options(std::move(options)), _pool(_options.h2, {}, tasks)
    {
    }

    Task<Result<StreamPtr>> dial(const Destination& server, TransportLower& lower) override
    {
        H2Pool::Connect connect = [&lower, server] { return lower.connectSecured(server); };
        auto lease = co_await _pool.acquire(std::move(connect));
        if (!lease)
            co_return Result<StreamPtr>::failure("grpc: " + lease.error());
        H2Request request;
        request.scheme = _options.scheme;
        request.authority = _options.authority.empty() ? server.host() : _options.authority;
        request.path = _options.path;
        request.headers = {
            {"content-type", "application/grpc"}, {"te", "trailers"}, {"user-agent", _options.userAgent}};
        auto call = co_await lease.value()->open(std::move(request));
        if (!call)
            co_return Result<StreamPtr>::failure("grpc: " + call.error());
        co_return StreamPtr(std::make_unique<GrpcStream>(std::move(lease.value()), std::move(call.value())));
    }

private:
    GrpcOptions _options;
    H2Pool _pool;
};

TransportBuilder grpcNetwork(const JsonNode& streamSettings)
{
    const JsonNode settings = streamSettings.object("grpcSettings");
    const H2Target target = readH2Target(streamSettings);
    GrpcOptions o;
    o.path = grpc::tunPath(settings.text("serviceName"), settings.boolean("multiMode", false));
    o.authority = settings.text("authority", target.serverName);
    o.userAgent = settings.text("user_agent", "grpc-go/1.64.0");
    o.scheme = target.scheme();
    // Keepalive: a PING after this long, answered within health_check_timeout (seconds).
    const auto idle = settings.integer("idle_timeout", 0, 0, 24 * 3600);
    if (idle > 0)
        o.h2.pingInterval = std::chrono::seconds(std::max<std::int64_t>(idle, 10));
    o.h2.pingTimeout = std::chrono::seconds(settings.integer("health_check_timeout", 20, 1, 3600));
    o.h2.pingWithoutStreams = settings.boolean("permit_without_stream", false);
    const auto window = settings.integer("initial_windows_size", 0, 0, 0x7FFFFFFF);
    if (window > 0) {
        o.h2.streamWindow = static_cast<std::uint32_t>(std::max<std::int64_t>(window, 65535));
        o.h2.connectionWindow = std::max(o.h2.connectionWindow, o.h2.streamWindow);
    }
    return [o](TransportEnv& env) { return std::make_unique<GrpcTransport>(o, env.tasks); };
}

const bool registered = registerTransport("grpc", grpcNetwork);

}  // namespace
}  // namespace tovra::engine
