// The "xhttp" network: one proxy connection is a session of HTTP requests under "path".
// - "stream-one": one POST to path; its body is the upload, its response body the download.
// - "stream-up": a GET of path/<session> is the download; one streaming POST to path/<session> the upload.
// - "packet-up": the same GET; the upload is a row of POSTs to path/<session>/<seq> (seq from 0), each at
//   most "scMaxEachPostBytes" long and started at least "scMinPostsIntervalMs" after the one before.
// Every request carries "xPaddingBytes" of padding as the "x_padding" query of its Referer header; the
// streaming POSTs say "Content-Type: application/grpc" unless "noGRPCHeader".

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "engine/adapter/registry.h"
#include "engine/common/byte_buffer.h"
#include "engine/common/task_group.h"
#include "engine/crypto/digest.h"
#include "engine/transport/h2/h2_target.h"
#include "engine/transport/layered_stream.h"
#include "engine/transport/xhttp/xhttp_channel.h"
#include "engine/transport/xhttp/xhttp_options.h"

namespace tovra::engine {
namespace {

constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
                                   "like Gecko) Chrome/131.0.0.0 Safari/537.36";

std::string newSessionId()
{
    std::uint8_t b[16];
    crypto::randomBytes(b);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    const std::string hex = crypto::toHex(crypto::Bytes(b, b + 16));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

// What the requests of one session share.
struct SessionPlan
{
    XhttpOptions options;
    std::string host;
    std::string sessionPath;  // path/<session>, or path for stream-one

    std::string url(const std::string& path) const
    {
        return path + (options.query.empty() ? "" : "?" + options.query);
    }

    XhttpRequest request(std::string method, std::string path, bool grpcHeader) const
    {
        XhttpRequest r;
        r.method = std::move(method);
        r.path = url(path);
        r.headers = options.headers;
        const bool ownAgent = std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) {
            return h.first == "User-Agent" || h.first == "user-agent";
        });
        if (!ownAgent)
            r.headers.emplace_back("User-Agent", kUserAgent);
        r.headers.emplace_back("Referer", std::string(options.secured ? "https://" : "http://") + host +
                                              options.path + "?x_padding=" + xhttpPadding(options.padding));
        if (grpcHeader && !options.noGrpcHeader)
            r.headers.emplace_back("Content-Type", "application/grpc");
        return r;
    }
};

// The upload of "packet-up": writes fill a buffer that a sender drains into POSTs.
struct PacketUpload
{
    PacketUpload(Executor executor, std::shared_ptr<XhttpChannel> c, SessionPlan p)
        : channel(std::move(c)), plan(std::move(p)), wake(executor), room(executor), pace(executor)
    {
        wake.expires_at(asio::steady_timer::time_point::max());
        room.expires_at(asio::steady_timer::time_point::max());
    }

    std::shared_ptr<XhttpChannel> channel;
    SessionPlan plan;
    ByteBuffer pending;
    asio::steady_timer wake;  // the sender waits for bytes here
    asio::steady_timer room;  // writers wait for room here
    asio::steady_timer pace;
    bool ended = false;
    bool closed = false;
    error_code error;
    std::deque<StreamPtr> waiting;   // POSTs whose answers are still to come
    std::weak_ptr<Stream> download;  // ended with the upload when a POST fails

    std::size_t limit() const { return static_cast<std::size_t>(plan.options.maxEachPost.to); }

    static Task<void> sleep(asio::steady_timer& t)
    {
        error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    // The answer of the oldest POST: its body read to the end.
    Task<error_code> settleOldest()
    {
        StreamPtr post = std::move(waiting.front());
        waiting.pop_front();
        std::uint8_t sink[512];
        for (;;) {
            const auto r = co_await post->readSome(asio::buffer(sink));
            if (r.ec == asio::error::eof)
                co_return error_code{};
            if (r.ec)
                co_return r.ec;
        }
    }

    Task<void> send(std::shared_ptr<PacketUpload> self)
    {
        std::uint64_t seq = 0;
        auto last = std::chrono::steady_clock::time_point{};
        while (!closed) {
            if (pending.empty()) {
                if (ended)
                    break;
                wake.expires_at(asio::steady_timer::time_point::max());
                co_await sleep(wake);
                continue;
            }
            pace.expires_at(last + std::chrono::milliseconds(plan.options.minPostInterval.pick()));
            co_await sleep(pace);
            if (closed)
                break;
            const std::size_t n =
                std::min(pending.size(), static_cast<std::size_t>(plan.options.maxEachPost.pick()));
            XhttpRequest post = plan.request("POST", plan.sessionPath + "/" + std::to_string(seq++), false);
            post.body = std::string(reinterpret_cast<const char*>(pending.data()), n);
            pending.consume(n);
            room.cancel();
            last = std::chrono::steady_clock::now();
            auto opened = co_await channel->open(std::move(post));
            if (!opened) {
                error = asio::error::connection_reset;
                break;
            }
            waiting.push_back(std::move(opened.value()));
            while (!closed && waiting.size() >= channel->parallelPosts()) {
                if (auto ec = co_await settleOldest()) {
                    error = ec;
                    break;
                }
            }
            if (error)
                break;
        }
        while (!closed && !error && !waiting.empty())
            error = co_await settleOldest();
        if (error) {
            closed = true;
            if (auto d = download.lock())
                d->close();
        }
        waiting.clear();
        room.cancel();
        (void)self;
    }

    Task<IoResult> write(asio::const_buffer buffer)
    {
        while (!closed && !error && pending.size() >= limit()) {
            room.expires_at(asio::steady_timer::time_point::max());
            co_await sleep(room);
        }
        if (error)
            co_return IoResult{error, 0};
        if (closed || ended)
            co_return IoResult{asio::error::broken_pipe, 0};
        pending.append({static_cast<const std::uint8_t*>(buffer.data()), buffer.size()});
        wake.cancel();
        co_return IoResult{{}, buffer.size()};
    }

    void close()
    {
        closed = true;
        for (auto& post : waiting)
            post->close();
        wake.cancel();
        room.cancel();
        pace.cancel();
    }
};

// One proxy connection over xhttp.
class XhttpSession final : public Stream
{
public:
    XhttpSession(Executor executor, std::shared_ptr<XhttpChannel> channel, std::shared_ptr<Stream> download,
                 StreamPtr upload, std::shared_ptr<PacketUpload> packets)
        : _executor(std::move(executor)), _channel(std::move(channel)), _download(std::move(download)),
          _upload(std::move(upload)), _packets(std::move(packets))
    {
    }
    ~XhttpSession() override { close(); }

    Executor executor() override { return _executor; }
    Task<IoResult> readSome(asio::mutable_buffer buffer) override { return _download->readSome(buffer); }
    Task<IoResult> writeAll(asio::const_buffer buffer) override
    {
        if (_packets)
            return _packets->write(buffer);
        return uploadStream().writeAll(buffer);
    }
    Task<error_code> shutdownWrite() override
    {
        if (_packets) {
            _packets->ended = true;
            _packets->wake.cancel();
            return noError();
        }
        return uploadStream().shutdownWrite();
    }
    void close() override
    {
        if (_packets)
            _packets->close();
        _download->close();
        if (_upload)
            _upload->close();
    }

private:
    static Task<error_code> noError() { co_return error_code{}; }
    Stream& uploadStream() { return _upload ? *_upload : *_download; }

    Executor _executor;
    std::shared_ptr<XhttpChannel> _channel;
    std::shared_ptr<Stream> _download;
    StreamPtr _upload;  // stream-up; stream-one uploads through the download's request
    std::shared_ptr<PacketUpload> _packets;
};

class XhttpTransport final : public Transport
{
public:
    XhttpTransport(XhttpOptions options, std::string serverName, TaskGroup& tasks)
        : _options(std::move(options)), _serverName(std::move(serverName)), _tasks(tasks),
          _pool(_options.h2, _options.xmux, tasks)
    {
    }

    Task<Result<StreamPtr>> dial(const Destination& server, TransportLower& lower) override
    {
        using R = Result<StreamPtr>;
        SessionPlan plan;
        plan.options = _options;
        plan.host = !_options.host.empty() ? _options.host
                    : !_serverName.empty() ? _serverName
                                           : server.host();
        std::shared_ptr<XhttpChannel> channel;
        if (_options.http2) {
            H2Pool::Connect connect = [&lower, server] { return lower.connectSecured(server); };
            auto lease = co_await _pool.acquire(std::move(connect));
            if (!lease)
                co_return R::failure("xhttp: " + lease.error());
            channel =
                xhttpH2Channel(std::move(lease.value()), _options.secured ? "https" : "http", plan.host);
        } else {
            channel = xhttpH1Channel(lower, server, plan.host);
        }
        const Executor executor = co_await asio::this_coro::executor;
        const bool one = _options.mode == XhttpMode::streamOne;
        plan.sessionPath = one ? _options.path : _options.path + newSessionId();

        auto download = co_await channel->open(plan.request(one ? "POST" : "GET", plan.sessionPath, one));
        if (!download)
            co_return R::failure("xhttp: " + download.error());
        std::shared_ptr<Stream> down(std::move(download.value()));
        StreamPtr upload;
        std::shared_ptr<PacketUpload> packets;
        if (_options.mode == XhttpMode::streamUp) {
            auto opened = co_await channel->open(plan.request("POST", plan.sessionPath, true));
            if (!opened)
                co_return R::failure("xhttp: " + opened.error());
            upload = std::move(opened.value());
        } else if (_options.mode == XhttpMode::packetUp) {
            packets = std::make_shared<PacketUpload>(executor, channel, plan);
            packets->download = down;
            _tasks.spawn(executor, packets->send(packets));
        }
        co_return StreamPtr(std::make_unique<XhttpSession>(executor, std::move(channel), std::move(down),
                                                           std::move(upload), std::move(packets)));
    }

private:
    XhttpOptions _options;
    std::string _serverName;
    TaskGroup& _tasks;
    H2Pool _pool;
};

TransportBuilder xhttpNetwork(const JsonNode& streamSettings)
{
    XhttpOptions options = readXhttpOptions(streamSettings);
    std::string serverName = readH2Target(streamSettings).serverName;
    return [options, serverName](TransportEnv& env) {
        return std::make_unique<XhttpTransport>(options, serverName, env.tasks);
    };
}

const bool registered = registerTransport("xhttp", xhttpNetwork);

}  // namespace
}  // namespace tovra::engine
