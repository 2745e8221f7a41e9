#include "engine/quic/quic_connection.h"

#include <algorithm>
#include <array>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include "engine/common/result.h"
#include "engine/common/task_group.h"

namespace tovra::engine::quic {
namespace {

constexpr std::size_t kMaxPacket = 1452;
// Packets read before one flush answers them all.
constexpr std::size_t kReadBatch = 64;
// A writer waits once this much of its stream is unacknowledged.
constexpr std::uint64_t kStreamSendBuffer = 4 << 20;
constexpr std::uint64_t kNoErrorCode = 0x100;  // H3_NO_ERROR, what an HTTP/3 peer expects on a reset

ngtcp2_tstamp now()
{
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::chrono::steady_clock::time_point timePoint(ngtcp2_tstamp at)
{
    if (at == UINT64_MAX)
        return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(at)));
}

ngtcp2_duration nanos(std::chrono::milliseconds d)
{
    return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

QuicConnection* from(void* self)
{
    return static_cast<QuicConnection*>(self);
}

}  // namespace

QuicConnection::QuicConnection(std::unique_ptr<UdpPath> path, Executor executor)
    : _executor(executor), _path(std::move(path)), _timer(executor), _hopTimer(executor)
{
}

QuicConnection::~QuicConnection()
{
    if (_conn)
        ngtcp2_conn_del(_conn);
}

ngtcp2_conn* QuicConnection::connOf(ngtcp2_crypto_conn_ref* ref)
{
    return from(ref->user_data)->_conn;
}

void QuicConnection::onRandom(std::uint8_t* out, std::size_t size, const ngtcp2_rand_ctx*)
{
    randombytes_buf(out, size);
}

int QuicConnection::onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size,
                                      void*)
{
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> id{};
    randombytes_buf(id.data(), size);
    ngtcp2_cid_init(cid, id.data(), size);
    randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

Result<bool> QuicConnection::start(const QuicOptions& options)
{
    _ref = {&QuicConnection::connOf, this};
    auto tls = QuicTls::create(options.tls, options.serverHost, &_ref);
    if (!tls)
        return Result<bool>::failure(tls.error());
    _tls = std::move(tls.value());

    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = onRandom;
    callbacks.get_new_connection_id = onNewConnectionId;
    callbacks.recv_stream_data = onRecvStreamData;
    callbacks.acked_stream_data_offset = onAcked;
    callbacks.stream_close = onStreamClose;
    callbacks.stream_reset = onStreamReset;
    callbacks.extend_max_stream_data = onExtendStreamData;
    callbacks.extend_max_local_streams_bidi = onExtendStreams;
    callbacks.extend_max_local_streams_uni = onExtendStreams;
    callbacks.handshake_completed = onHandshakeCompleted;
    callbacks.recv_datagram = onRecvDatagram;

    const QuicParams& p = options.params;
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    settings.cc_algo = p.congestion;
    settings.max_window = p.maxConnectionReceiveWindow;
    settings.max_stream_window = p.maxStreamReceiveWindow;
    settings.handshake_timeout = nanos(p.handshakeTimeout);
    settings.max_tx_udp_payload_size = kMaxPacket - _path->overhead();

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 16;  // HTTP/3's control and QPACK streams
    params.initial_max_stream_data_bidi_local = p.initStreamReceiveWindow;
    params.initial_max_stream_data_uni = 1 << 20;
    params.initial_max_data = p.initConnectionReceiveWindow;
    params.max_idle_timeout = nanos(p.maxIdleTimeout);
    // What the server fragments its UDP replies to: with more, its fragments outgrow its packets.
    params.max_datagram_frame_size = 1200;

    std::array<std::uint8_t, 18> dcid{};
    std::array<std::uint8_t, 16> scid{};
    randombytes_buf(dcid.data(), dcid.size());
    randombytes_buf(scid.data(), scid.size());
    ngtcp2_cid dcidValue, scidValue;
    ngtcp2_cid_init(&dcidValue, dcid.data(), dcid.size());
    ngtcp2_cid_init(&scidValue, scid.data(), scid.size());

    const auto local = _path->localEndpoint();
    const auto remote = _path->serverEndpoint();
    ngtcp2_path_storage_init(&_fixedPath, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()),
                             static_cast<ngtcp2_socklen>(local.size()),
                             reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
                             static_cast<ngtcp2_socklen>(remote.size()), nullptr);
    if (ngtcp2_conn_client_new(&_conn, &dcidValue, &scidValue, &_fixedPath.path, NGTCP2_PROTO_VER_V1,
                               &callbacks, &settings, &params, nullptr, this) != 0)
        return Result<bool>::failure("quic: cannot create the connection");
    ngtcp2_conn_set_tls_native_handle(_conn, _tls->session());
    if (p.keepAlivePeriod.count() > 0)
        ngtcp2_conn_set_keep_alive_timeout(_conn, nanos(p.keepAlivePeriod));
    return true;
}

Task<Result<std::shared_ptr<QuicConnection>>> QuicConnection::connect(std::unique_ptr<UdpPath> path,
                                                                      QuicOptions options, TaskGroup& tasks)
{
    using Made = std::shared_ptr<QuicConnection>;
    const Executor executor = co_await asio::this_coro::executor;
    auto self = Made(new QuicConnection(std::move(path), executor));
    Wakeup handshake(executor);
    {
        std::lock_guard lock(self->_mutex);
        if (auto started = self->start(options); !started)
            co_return Result<Made>::failure(started.error());
        self->_handshakeWaiter.emplace(handshake);
        self->flushLocked();
    }
    tasks.spawn(executor, self->receiveLoop(tasks));
    tasks.spawn(executor, self->timerLoop());
    if (self->_path->hops())
        tasks.spawn(executor, self->hopLoop());
    for (;;) {
        {
            std::lock_guard lock(self->_mutex);
            if (!self->_failed.empty())
                co_return Result<Made>::failure(self->_failed);
            if (self->_handshakeDone) {
                self->_handshakeWaiter.reset();
                if (const auto pinError = self->_tls->checkPins(); !pinError.empty()) {
                    self->failLocked(pinError);
                    co_return Result<Made>::failure(pinError);
                }
                break;
            }
        }
        co_await handshake.wait();
    }
    co_return self;
}

void QuicConnection::setDatagramHandler(DatagramHandler handler)
{
    std::lock_guard lock(_mutex);
    _onDatagram = std::move(handler);
}

void QuicConnection::setRawStreamHandler(RawStreamHandler handler)
{
    std::lock_guard lock(_mutex);
    _onRawStream = std::move(handler);
}

void QuicConnection::setFixedSendRate(std::uint64_t rate)
{
    std::lock_guard lock(_mutex);
    _fixedRate = rate;
    _tokensAt = 0;
}

void QuicConnection::setClosedHandler(ClosedHandler handler)
{
    std::lock_guard lock(_mutex);
    _onClosed = std::move(handler);
}

Task<Result<std::int64_t>> QuicConnection::openStream(Wakeup readable, Wakeup writable)
{
    return open(true, std::pair{std::move(readable), std::move(writable)});
}

Task<Result<std::int64_t>> QuicConnection::openRawStream(bool bidirectional)
{
    return open(bidirectional, std::nullopt);
}

Task<Result<std::int64_t>> QuicConnection::open(bool bidirectional,
                                                std::optional<std::pair<Wakeup, Wakeup>> wakeups)
{
    const Executor executor = co_await asio::this_coro::executor;
    for (;;) {
        Wakeup wakeup(executor);
        {
            std::lock_guard lock(_mutex);
            if (!_failed.empty())
                co_return Result<std::int64_t>::failure(_failed);
            std::int64_t id = -1;
            const int rv = bidirectional ? ngtcp2_conn_open_bidi_stream(_conn, &id, nullptr)
                                         : ngtcp2_conn_open_uni_stream(_conn, &id, nullptr);
            if (rv == 0) {
                StreamState& stream = _streams[id];
                if (wakeups) {
                    stream.readable.emplace(wakeups->first);
                    stream.writable.emplace(wakeups->second);
                }
                co_return id;
            }
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
                co_return Result<std::int64_t>::failure(std::string("quic: ") + ngtcp2_strerror(rv));
            _openWaiters.push_back(wakeup);
        }
        co_await wakeup.wait();
    }
}

QuicConnection::StreamState* QuicConnection::findLocked(std::int64_t id)
{
    const auto it = _streams.find(id);
    return it == _streams.end() ? nullptr : &it->second;
}

StreamIo QuicConnection::read(std::int64_t id, std::span<std::uint8_t> out)
{
    std::lock_guard lock(_mutex);
    StreamState* stream = findLocked(id);
    if (!stream)
        return StreamIo::failed("quic: no such stream");
    std::size_t copied = 0;
    while (copied < out.size() && !stream->received.empty()) {
        const auto& front = stream->received.front();
        const std::size_t n = std::min(out.size() - copied, front.size() - stream->receivedFront);
        std::copy_n(front.data() + stream->receivedFront, n, out.data() + copied);
        copied += n;
        stream->receivedFront += n;
        if (stream->receivedFront == front.size()) {
            stream->received.pop_front();
            stream->receivedFront = 0;
        }
    }
    if (copied > 0) {
        if (_failed.empty()) {
            ngtcp2_conn_extend_max_stream_offset(_conn, id, copied);
            ngtcp2_conn_extend_max_offset(_conn, copied);
            flushLocked();
        }
        return StreamIo::done(copied);
    }
    if (stream->finReceived)
        return StreamIo::ended();
    if (!stream->failed.empty())
        return StreamIo::failed(stream->failed);
    if (!_failed.empty())
        return StreamIo::failed(_failed);
    return StreamIo::later();
}

StreamIo QuicConnection::write(std::int64_t id, std::span<const std::uint8_t> data, bool fin)
{
    std::lock_guard lock(_mutex);
    StreamState* stream = findLocked(id);
    if (!stream)
        return StreamIo::failed("quic: no such stream");
    if (!_failed.empty())
        return StreamIo::failed(_failed);
    if (!stream->failed.empty())
        return StreamIo::failed(stream->failed);
    std::size_t n = data.size();
    if (stream->readable) {
        const std::uint64_t room = kStreamSendBuffer - std::min(kStreamSendBuffer, stream->send.buffered());
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
        if (n == 0 && !data.empty())
            return StreamIo::later();
    }
    stream->send.append(data.first(n));
    if (fin && n == data.size())
        stream->send.fin = true;
    if (!stream->ready) {
        stream->ready = true;
        _ready.push_back(id);
    }
    flushLocked();
    return StreamIo::done(n);
}

void QuicConnection::closeStream(std::int64_t id)
{
    std::lock_guard lock(_mutex);
    StreamState* stream = findLocked(id);
    if (!stream)
        return;
    if (!_failed.empty() || stream->quicClosed) {
        _streams.erase(id);
        return;
    }
    // QUIC may still resend the stream's bytes from its buffer: the state stays until QUIC closes it.
    stream->readable.reset();
    stream->writable.reset();
    stream->failed = "quic: stream closed";
    if (stream->send.finSent && !stream->send.hasUnsent()) {
        if (!stream->finReceived)
            ngtcp2_conn_shutdown_stream_read(_conn, id, kNoErrorCode);
    } else {
        ngtcp2_conn_shutdown_stream(_conn, id, kNoErrorCode);
    }
    flushLocked();
}

int QuicConnection::onRecvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                     const std::uint8_t* data, std::size_t size, void* self, void*)
{
    QuicConnection& c = *from(self);
    const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    StreamState* stream = c.findLocked(id);
    if (stream && stream->readable) {
        if (size > 0)
            stream->received.emplace_back(data, data + size);
        stream->finReceived = stream->finReceived || fin;
        stream->readable->notify();
        return 0;
    }
    // Raw streams, the peer's own and forgotten ones: handed on (or dropped) and credited at once.
    if (c._onRawStream && (!stream || stream->failed.empty()))
        c._onRawStream(id, std::span(data, size), fin);
    ngtcp2_conn_extend_max_stream_offset(conn, id, size);
    ngtcp2_conn_extend_max_offset(conn, size);
    return 0;
}

int QuicConnection::onAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size,
                            void* self, void*)
{
    if (StreamState* stream = from(self)->findLocked(id)) {
        stream->send.acknowledge(offset + size);
        if (stream->writable)
            stream->writable->notify();
    }
    return 0;
}

int QuicConnection::onStreamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                                  void* self, void*)
{
    QuicConnection& c = *from(self);
    StreamState* stream = c.findLocked(id);
    if (!stream)
        return 0;
    if (!stream->readable) {
        c._streams.erase(id);
        return 0;
    }
    stream->quicClosed = true;
    if (stream->failed.empty() && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) &&
        code != kNoErrorCode)
        stream->failed = "quic: stream reset by the server";
    if (stream->failed.empty())
        stream->failed = "quic: stream closed";
    c.failStreamLocked(*stream, stream->failed);
    return 0;
}

int QuicConnection::onStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* self,
                                  void*)
{
    QuicConnection& c = *from(self);
    if (StreamState* stream = c.findLocked(id); stream && stream->readable)
        c.failStreamLocked(*stream, "quic: stream reset by the server");
    return 0;
}

int QuicConnection::onExtendStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* self, void*)
{
    QuicConnection& c = *from(self);
    if (StreamState* stream = c.findLocked(id); stream && stream->blocked) {
        stream->blocked = false;
        if (!stream->ready) {
            stream->ready = true;
            c._ready.push_back(id);
        }
    }
    return 0;
}

int QuicConnection::onExtendStreams(ngtcp2_conn*, std::uint64_t, void* self)
{
    QuicConnection& c = *from(self);
    for (const auto& waiter : c._openWaiters)
        waiter.notify();
    c._openWaiters.clear();
    return 0;
}

int QuicConnection::onHandshakeCompleted(ngtcp2_conn*, void* self)
{
    QuicConnection& c = *from(self);
    c._handshakeDone = true;
    if (c._handshakeWaiter)
        c._handshakeWaiter->notify();
    return 0;
}

int QuicConnection::onRecvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size,
                                   void* self)
{
    QuicConnection& c = *from(self);
    if (c._onDatagram)
        c._onDatagram(std::span(data, size));
    return 0;
}

void QuicConnection::failStreamLocked(StreamState& stream, std::string reason)
{
    if (stream.failed.empty() || stream.failed == "quic: stream closed")
        stream.failed = std::move(reason);
    if (stream.readable)
        stream.readable->notify();
    if (stream.writable)
        stream.writable->notify();
}

std::size_t QuicConnection::maxDatagramPayload()
{
    std::lock_guard lock(_mutex);
    if (!_failed.empty())
        return 0;
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(_conn);
    if (!remote || remote->max_datagram_frame_size <= 3)
        return 0;
    // Short header (flags, connection id, packet number), AEAD tag, then the frame's type and length.
    const std::size_t header = 1 + ngtcp2_conn_get_dcid(_conn)->datalen + 4 + 16;
    const std::size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(_conn);
    const std::size_t inPacket = packet > header + 3 ? packet - header - 3 : 0;
    return std::min<std::size_t>(inPacket, remote->max_datagram_frame_size - 3);
}

void QuicConnection::sendDatagram(std::span<const std::uint8_t> payload)
{
    std::lock_guard lock(_mutex);
    if (!_failed.empty())
        return;
    _datagrams.emplace_back(payload.begin(), payload.end());
    flushLocked();
}

bool QuicConnection::rateAllowsLocked(std::size_t bytes, ngtcp2_tstamp at)
{
    if (_fixedRate == 0)
        return true;
    const double burst = std::max<double>(static_cast<double>(_fixedRate) / 50, 64.0 * 1024);
    if (_tokensAt == 0)
        _tokens = burst;
    else
        _tokens = std::min(burst, _tokens + static_cast<double>(_fixedRate) *
                                                static_cast<double>(at - _tokensAt) / 1e9);
    _tokensAt = at;
    if (_tokens >= static_cast<double>(bytes))
        return true;
    _rateWakeAt = at + static_cast<ngtcp2_tstamp>((static_cast<double>(bytes) - _tokens) * 1e9 /
                                                  static_cast<double>(_fixedRate));
    return false;
}

bool QuicConnection::writeDatagramLocked(ngtcp2_path* path, ngtcp2_tstamp at)
{
    const auto out = _path->room(kMaxPacket - _path->overhead());
    const auto& payload = _datagrams.front();
    ngtcp2_vec vec{const_cast<std::uint8_t*>(payload.data()), payload.size()};
    int accepted = 0;
    const auto n = ngtcp2_conn_writev_datagram(_conn, path, nullptr, out.data(), out.size(), &accepted,
                                               NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &vec, 1, at);
    // Too large or refused: a datagram may be lost anyway.
    if (accepted || n < 0)
        _datagrams.pop_front();
    if (n < 0 && n != NGTCP2_ERR_INVALID_ARGUMENT && ngtcp2_err_is_fatal(static_cast<int>(n))) {
        failLocked(std::string("quic: ") + ngtcp2_strerror(static_cast<int>(n)));
        return false;
    }
    if (n > 0)
        _path->queue(static_cast<std::size_t>(n));
    return n != 0;
}

void QuicConnection::flushLocked()
{
    writeLocked();
    if (_failed.empty())
        _path->flush();
}

void QuicConnection::writeLocked()
{
    if (!_failed.empty())
        return;
    const std::size_t packet = kMaxPacket - _path->overhead();
    const ngtcp2_tstamp at = now();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    for (;;) {
        if (!rateAllowsLocked(packet, at))
            break;
        if (!_datagrams.empty() && _handshakeDone) {
            if (!writeDatagramLocked(&ps.path, at))
                break;
            continue;
        }
        const auto out = _path->room(packet);
        std::int64_t id = -1;
        StreamState* stream = nullptr;
        while (!_ready.empty() && !stream) {
            id = _ready.front();
            stream = findLocked(id);
            if (!stream || (!stream->send.hasUnsent() && (!stream->send.fin || stream->send.finSent))) {
                if (stream)
                    stream->ready = false;
                _ready.pop_front();
                stream = nullptr;
                id = -1;
            }
        }
        std::array<ngtcp2_vec, 16> vecs;
        std::size_t count = 0;
        std::size_t total = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (stream) {
            count = stream->send.unsent(vecs.data(), vecs.size());
            for (std::size_t i = 0; i < count; ++i)
                total += vecs[i].len;
            if (stream->send.fin && count < vecs.size())
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize accepted = -1;
        const auto n = ngtcp2_conn_writev_stream(_conn, &ps.path, nullptr, out.data(), out.size(), &accepted,
                                                 flags, id, vecs.data(), count, at);
        if (stream && accepted >= 0) {
            stream->send.markSent(static_cast<std::size_t>(accepted));
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::size_t>(accepted) == total)
                stream->send.finSent = true;
        }
        if (n < 0) {
            if (n == NGTCP2_ERR_WRITE_MORE)
                continue;
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                stream->blocked = n == NGTCP2_ERR_STREAM_DATA_BLOCKED;
                stream->ready = false;
                _ready.pop_front();
                continue;
            }
            failLocked(std::string("quic: ") + ngtcp2_strerror(static_cast<int>(n)));
            return;
        }
        if (n == 0)
            break;
        _path->queue(static_cast<std::size_t>(n));
        if (stream && !_ready.empty() && _ready.front() == id) {
            _ready.pop_front();
            _ready.push_back(id);
        }
    }
    ngtcp2_conn_update_pkt_tx_time(_conn, at);
    // What was just sent may need a retransmission timer earlier than the one waiting.
    rearmLocked();
}

void QuicConnection::rearmLocked()
{
    if (!_failed.empty())
        return;
    const ngtcp2_tstamp at = std::min(ngtcp2_conn_get_expiry(_conn), _rateWakeAt);
    if (at >= _armedAt)
        return;
    _armedAt = at;
    asio::post(_executor, [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->_timer.cancel();
    });
}

Task<void> QuicConnection::timerLoop()
{
    const auto self = shared_from_this();
    for (;;) {
        {
            std::lock_guard lock(_mutex);
            if (!_failed.empty())
                co_return;
            _armedAt = std::min(ngtcp2_conn_get_expiry(_conn), _rateWakeAt);
            _timer.expires_at(timePoint(_armedAt));
        }
        // A rearm posted before this wait began cancels nothing: its lower _armedAt is already in use.
        error_code ignored;
        co_await _timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        std::lock_guard lock(_mutex);
        if (!_failed.empty())
            co_return;
        const ngtcp2_tstamp at = now();
        if (at >= ngtcp2_conn_get_expiry(_conn)) {
            if (const int rv = ngtcp2_conn_handle_expiry(_conn, at); rv != 0) {
                failLocked(rv == NGTCP2_ERR_IDLE_CLOSE ? "quic: idle timeout, the server stopped answering"
                           : rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT
                               ? "quic: no answer from the server (handshake timed out)"
                               : std::string("quic: ") + ngtcp2_strerror(rv));
                co_return;
            }
        }
        if (_rateWakeAt <= at)
            _rateWakeAt = UINT64_MAX;
        flushLocked();
    }
}

Task<void> QuicConnection::receiveLoop(TaskGroup& tasks)
{
    const auto self = shared_from_this();
    // Closing the instance closes the connection, which ends every loop.
    const auto hook = tasks.onClose(_executor, [this] { close(); });
    for (;;) {
        auto batch = co_await _path->receive();
        std::lock_guard lock(_mutex);
        if (!_failed.empty())
            co_return;
        if (!batch) {
            failLocked(batch.error());
            co_return;
        }
        // What else has arrived is read under the same lock and answered by one flush: one ACK for many.
        auto packets = batch.value();
        for (std::size_t count = 0; !packets.empty();) {
            for (const auto packet : packets) {
                if (!readPacketLocked(packet))
                    co_return;
                // The ACKs QUIC wants now are queued at once (sent together below): a sender waits for them.
                writeLocked();
            }
            count += packets.size();
            packets = count < kReadBatch ? _path->receiveNow() : std::span<std::span<std::uint8_t>>();
        }
        // Connection-level credit may have grown: blocked streams try again.
        for (auto& [id, stream] : _streams)
            if (stream.blocked) {
                stream.blocked = false;
                if (!stream.ready) {
                    stream.ready = true;
                    _ready.push_back(id);
                }
            }
        flushLocked();
    }
}

Task<void> QuicConnection::hopLoop()
{
    const auto self = shared_from_this();
    for (;;) {
        _hopTimer.expires_after(_path->hops()->nextInterval());
        error_code ignored;
        co_await _hopTimer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (!alive())
            co_return;
        _path->hop();
    }
}

bool QuicConnection::readPacketLocked(std::span<const std::uint8_t> packet)
{
    const int rv =
        ngtcp2_conn_read_pkt(_conn, &_fixedPath.path, nullptr, packet.data(), packet.size(), now());
    if (rv == 0)
        return true;
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING)
        failLocked(closeReasonLocked());
    else if (rv == NGTCP2_ERR_CRYPTO)
        failLocked(_tls->failure());
    else if (ngtcp2_err_is_fatal(rv) || !_handshakeDone)
        failLocked(std::string("quic: ") + ngtcp2_strerror(rv));
    return _failed.empty();
}

std::string QuicConnection::closeReasonLocked() const
{
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(_conn, &error);
    std::string message = "quic: closed by the server";
    if (error.reasonlen > 0)
        message += ": " + std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen);
    return message;
}

void QuicConnection::wakeAllLocked()
{
    for (auto& [id, stream] : _streams)
        failStreamLocked(stream, _failed);
    for (const auto& waiter : _openWaiters)
        waiter.notify();
    _openWaiters.clear();
    if (_handshakeWaiter)
        _handshakeWaiter->notify();
}

void QuicConnection::failLocked(std::string reason)
{
    if (!_failed.empty())
        return;
    _failed = std::move(reason);
    wakeAllLocked();
    if (_onClosed)
        std::exchange(_onClosed, nullptr)();
    asio::post(_executor, [self = shared_from_this()] {
        self->_path->close();
        self->_timer.cancel();
        self->_hopTimer.cancel();
    });
}

bool QuicConnection::alive()
{
    std::lock_guard lock(_mutex);
    return _failed.empty();
}

std::string QuicConnection::error()
{
    std::lock_guard lock(_mutex);
    return _failed;
}

void QuicConnection::close()
{
    std::lock_guard lock(_mutex);
    if (!_failed.empty())
        return;
    if (_handshakeDone) {
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_set_application_error(&error, kNoErrorCode, nullptr, 0);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        const auto out = _path->room(kMaxPacket - _path->overhead());
        const auto n = ngtcp2_conn_write_connection_close(_conn, &ps.path, nullptr, out.data(), out.size(),
                                                          &error, now());
        if (n > 0)
            _path->queue(static_cast<std::size_t>(n));
        _path->flush();
    }
    failLocked("quic: connection closed");
}

}  // namespace tovra::engine::quic
