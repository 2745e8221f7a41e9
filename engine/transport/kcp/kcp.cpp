// The "kcp" network (mKCP): the proxy's bytes as an mKCP conversation over a UDP socket of our own,
// with "security" (TLS) on top when configured. "kcpSettings": "mtu", "tti", "uplinkCapacity" and
// "downlinkCapacity" (MB/s: segments per flush interval, see options()), "congestion", "readBufferSize" and
// "writeBufferSize" (MB), "header" {"type"} and "seed" (see kcp_packet.h for the two forms).

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/adapter/registry.h"
#include "engine/common/resolver.h"
#include "engine/common/task_group.h"
#include "engine/crypto/digest.h"
#include "engine/transport/kcp/kcp_packet.h"
#include "engine/transport/kcp/kcp_session.h"
#include "engine/tun/tun_device.h"

namespace tovra::engine::kcp {

namespace {

using asio::ip::udp;

// A conversation the peer has not answered for this long is dead.
constexpr std::uint32_t kPeerSilence = 30000;
constexpr std::size_t kMegabyte = 1024 * 1024;
// Datagrams taken from the socket before the session answers.
constexpr std::size_t kBatch = 256;

struct Settings
{
    PacketCodec::Form form;
    std::size_t mtu = 1350;
    std::uint32_t tti = 50;
    std::size_t uplinkCapacity = 5;
    std::size_t downlinkCapacity = 20;
    bool congestion = false;
    std::size_t readBuffer = 2;
    std::size_t writeBuffer = 2;
};

Task<void> sleepOn(asio::steady_timer& timer)
{
    timer.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The conversation's socket, session and loops; everything on the executor of the coroutine that dialed.
class Conversation : public std::enable_shared_from_this<Conversation>
{
public:
    Conversation(udp::socket socket, std::uint16_t conv, const Settings& settings)
        : _socket(std::move(socket)), _conv(conv), _codec(settings.form),
          _session(conv, options(settings, _codec.overhead())), _tti(settings.tti),
          _writeLimit(std::max<std::size_t>(settings.writeBuffer * kMegabyte, 64 * 1024)),
          _start(std::chrono::steady_clock::now()), _tick(_socket.get_executor()),
          _readWake(_socket.get_executor()), _writeWake(_socket.get_executor())
    {
    }

    void start(TaskGroup& tasks)
    {
        auto self = shared_from_this();
        auto hook = tasks.onClose(_socket.get_executor(), [self] { self->close(); });
        tasks.spawn(_socket.get_executor(), receiveLoop(std::move(hook)));
        tasks.spawn(_socket.get_executor(), tickLoop());
    }

    Task<IoResult> readSome(asio::mutable_buffer buffer)
    {
        auto self = shared_from_this();
        for (;;) {
            if (_session.readable()) {
                const std::size_t n = _session.read(buffer.data(), buffer.size());
                co_return IoResult{{}, n};
            }
            if (_error)
                co_return IoResult{_error, 0};
            if (_session.peerTerminated())
                co_return IoResult{asio::error::eof, 0};
            co_await sleepOn(_readWake);
        }
    }

    Task<IoResult> writeAll(asio::const_buffer data)
    {
        auto self = shared_from_this();
        while (_session.backlog() >= _writeLimit && !_error && !_session.peerTerminated())
            co_await sleepOn(_writeWake);
        if (_error)
            co_return IoResult{_error, 0};
        if (_session.peerTerminated())
            co_return IoResult{asio::error::broken_pipe, 0};
        _session.queue(crypto::Bytes(static_cast<const std::uint8_t*>(data.data()), data.size()));
        transmit(_session.flush(now()));
        co_return IoResult{{}, data.size()};
    }

    void close()
    {
        if (_closed)
            return;
        _closed = true;
        if (!_error && !_session.peerTerminated())
            for (int i = 0; i < 2; ++i)
                transmit({_session.terminate()});
        fail(asio::error::operation_aborted);
    }

private:
    static SessionOptions options(const Settings& s, std::size_t packetOverhead)
    {
        SessionOptions o;
        o.packetRoom = s.mtu - packetOverhead;
        o.segmentBytes = o.packetRoom - kDataOverhead;
        o.tti = s.tti;
        // Capacity in MB/s as segments per flush interval, at least 8. What the peer may send ahead is
        // that of "downlinkCapacity", at most the read buffer. What this side keeps in flight is bounded by
        // the peer's window and the write buffer, like the servers do; "uplinkCapacity" is where the
        // congestion window starts.
        const auto perTick = [&](std::size_t capacity) {
            return std::max<std::size_t>(capacity * kMegabyte / s.mtu * s.tti / 1000, 8);
        };
        const auto buffered = [&](std::size_t megabytes) {
            return std::max<std::size_t>(megabytes * kMegabyte / s.mtu, 8);
        };
        o.sendWindow = buffered(s.writeBuffer);
        o.startWindow = perTick(s.uplinkCapacity);
        o.receiveWindow = std::min(perTick(s.downlinkCapacity), buffered(s.readBuffer));
        o.congestion = s.congestion;
        return o;
    }

    std::uint32_t now() const
    {
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _start)
                .count());
    }

    void fail(error_code ec)
    {
        if (!_error)
            _error = ec;
        error_code ignored;
        _socket.close(ignored);
        _tick.cancel();
        _readWake.cancel();
        _writeWake.cancel();
    }

    // Datagrams go out without waiting: one the socket cannot take now is lost like any other and resent.
    void transmit(const std::vector<std::vector<std::uint8_t>>& packets)
    {
        for (const auto& segments : packets) {
            _codec.seal(segments, _sealed);
            error_code ignored;
            _socket.send(asio::buffer(_sealed), 0, ignored);
        }
    }

    // One wake-up takes every datagram the socket holds, then answers once: acknowledgements go out at
    // once (the peer's timers and window depend on them) and so do the segments the acks let into the window.
    Task<void> receiveLoop([[maybe_unused]] TaskGroup::CloseHook hook)
    {
        auto self = shared_from_this();
        std::vector<std::uint8_t> buffer(64 * 1024);
        while (!_error) {
            error_code ec;
            co_await _socket.async_wait(udp::socket::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                fail(ec);
                break;
            }
            bool received = false;
            for (std::size_t i = 0; i < kBatch && !_error; ++i) {
                const std::size_t n = _socket.receive(asio::buffer(buffer), 0, ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again)
                    break;
                // A refused datagram (nothing listens) is not the end; silence is, in the tick loop.
                if (ec == asio::error::connection_refused)
                    continue;
                if (ec) {
                    fail(ec);
                    break;
                }
                received = accept(std::span(buffer.data(), n)) || received;
            }
            if (!received || _error)
                continue;
            transmit(_session.flush(now()));
            _readWake.cancel();
            _writeWake.cancel();
        }
    }

    bool accept(std::span<std::uint8_t> packet)
    {
        const auto segments = _codec.open(packet);
        if (!segments)
            return false;
        const auto parsed = parseSegments(*segments, _conv);
        if (!parsed)
            return false;
        _session.input(*parsed, now());
        return true;
    }

    Task<void> tickLoop()
    {
        auto self = shared_from_this();
        while (!_error) {
            _tick.expires_after(std::chrono::milliseconds(_tti));
            error_code ec;
            co_await _tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (_error)
                break;
            if (now() - _session.lastInput() > kPeerSilence) {
                fail(asio::error::timed_out);
                break;
            }
            transmit(_session.flush(now()));
            _writeWake.cancel();
        }
    }

    udp::socket _socket;
    const std::uint16_t _conv;
    PacketCodec _codec;
    Session _session;
    std::uint32_t _tti;
    std::size_t _writeLimit;
    std::chrono::steady_clock::time_point _start;
    asio::steady_timer _tick;
    asio::steady_timer _readWake;
    asio::steady_timer _writeWake;
    std::vector<std::uint8_t> _sealed;
    error_code _error;
    bool _closed = false;
};

// The Stream of one conversation: closing it (or dropping it) ends the conversation.
class KcpStream final : public Stream
{
public:
    explicit KcpStream(std::shared_ptr<Conversation> conversation, Executor executor)
        : _conversation(std::move(conversation)), _executor(std::move(executor))
    {
    }
    ~KcpStream() override { _conversation->close(); }

    Executor executor() override { return _executor; }
    Task<IoResult> readSome(asio::mutable_buffer buffer) override { return _conversation->readSome(buffer); }
    Task<IoResult> writeAll(asio::const_buffer buffer) override { return _conversation->writeAll(buffer); }
    // mKCP has no half-close a server would keep answering after; the protocol above ends its own data.
    Task<error_code> shutdownWrite() override { co_return error_code{}; }
    void close() override { _conversation->close(); }

private:
    std::shared_ptr<Conversation> _conversation;
    Executor _executor;
};

class KcpTransport final : public Transport
{
public:
    KcpTransport(const Settings& settings, TaskGroup& tasks) : _settings(settings), _tasks(tasks) {}

    Task<Result<StreamPtr>> dial(const Destination& server, TransportLower& lower) override
    {
        const auto executor = co_await asio::this_coro::executor;
        std::vector<asio::ip::address> addresses;
        if (server.isDomain()) {
            auto resolved = co_await defaultResolver().resolve(server.domain, IpFamilies::both);
            if (!resolved)
                co_return Result<StreamPtr>::failure(resolved.error());
            addresses = resolved.value();
        } else {
            addresses.push_back(server.ip);
        }
        if (addresses.empty())
            co_return Result<StreamPtr>::failure("kcp: " + server.host() + " has no address");
        const udp::endpoint endpoint(addresses.front(), server.port);
        udp::socket socket(executor);
        error_code ec;
        socket.open(endpoint.protocol(), ec);
        if (!ec) {
            // The engine's own datagrams must not enter the engine's TUN adapter.
            netstack::markOwnSocket(socket.native_handle());
            socket.connect(endpoint, ec);
        }
        if (!ec)
            socket.non_blocking(true, ec);
        if (!ec) {
            // A whole flush interval of the peer's segments arrives at once: let the socket hold it (the
            // system caps what it grants).
            error_code ignored;
            socket.set_option(udp::socket::receive_buffer_size(static_cast<int>(
                                  std::max<std::size_t>(_settings.readBuffer, 1) * kMegabyte)),
                              ignored);
            socket.set_option(udp::socket::send_buffer_size(static_cast<int>(
                                  std::max<std::size_t>(_settings.writeBuffer, 1) * kMegabyte)),
                              ignored);
        }
        if (ec)
            co_return Result<StreamPtr>::failure("kcp: " + ec.message());
        std::uint16_t conv = 0;
        crypto::randomBytes(crypto::MutableBytes(reinterpret_cast<std::uint8_t*>(&conv), sizeof conv));
        auto conversation = std::make_shared<Conversation>(std::move(socket), conv, _settings);
        conversation->start(_tasks);
        auto secured = co_await lower.secure(std::make_unique<KcpStream>(conversation, executor), server);
        co_return secured;
    }

private:
    Settings _settings;
    TaskGroup& _tasks;
};

TransportBuilder kcpNetwork(const JsonNode& streamSettings)
{
    const JsonNode kcp = streamSettings.object("kcpSettings");
    Settings s;
    s.mtu = static_cast<std::size_t>(kcp.integer("mtu", 1350, 576, 1460));
    s.tti = static_cast<std::uint32_t>(kcp.integer("tti", 50, 10, 100));
    s.uplinkCapacity = static_cast<std::size_t>(kcp.integer("uplinkCapacity", 5, 0, 1024));
    s.downlinkCapacity = static_cast<std::size_t>(kcp.integer("downlinkCapacity", 20, 0, 1024));
    s.congestion = kcp.boolean("congestion", false);
    s.readBuffer = static_cast<std::size_t>(kcp.integer("readBufferSize", 2, 0, 1024));
    s.writeBuffer = static_cast<std::size_t>(kcp.integer("writeBufferSize", 2, 0, 1024));
    const std::string header = kcp.object("header").choice(
        "type", "none", {"none", "srtp", "utp", "wechat-video", "dtls", "wireguard"});
    s.form.header = header == "srtp"           ? HeaderType::srtp
                    : header == "utp"          ? HeaderType::utp
                    : header == "wechat-video" ? HeaderType::wechatVideo
                    : header == "dtls"         ? HeaderType::dtls
                    : header == "wireguard"    ? HeaderType::wireguard
                                               : HeaderType::none;
    s.form.seed = kcp.text("seed");
    s.form.sealed = kcp.has("header") || kcp.has("seed");
    return [s](TransportEnv& env) { return std::make_unique<KcpTransport>(s, env.tasks); };
}

const bool registered = registerTransport("kcp", kcpNetwork);

}  // namespace
}  // namespace tovra::engine::kcp
