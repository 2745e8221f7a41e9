#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "engine/quic/quic_tls.h"
#include "engine/quic/send_buffer.h"
#include "engine/quic/udp_path.h"
#include "engine/quic/wakeup.h"

namespace tovra::engine {
class TaskGroup;
}

namespace tovra::engine::quic {

// The QUIC transport parameters and library settings an outbound chooses ("quicParams").
struct QuicParams
{
    std::chrono::milliseconds maxIdleTimeout{30000};
    std::chrono::milliseconds keepAlivePeriod{0};  // zero: none
    std::chrono::milliseconds handshakeTimeout{10000};
    std::uint64_t initStreamReceiveWindow = 8 << 20;
    std::uint64_t maxStreamReceiveWindow = 16 << 20;
    std::uint64_t initConnectionReceiveWindow = 20 << 20;
    std::uint64_t maxConnectionReceiveWindow = 40 << 20;
    ngtcp2_cc_algo congestion = NGTCP2_CC_ALGO_BBR;
};

struct QuicOptions
{
    TlsOptions tls;
    std::string serverHost;  // the address dialled (a name or an IP)
    QuicParams params;
};

// What one read or write of a stream did.
struct StreamIo
{
    std::size_t bytes = 0;
    bool end = false;   // read: the peer finished sending and everything was read
    bool wait = false;  // nothing could be done now: wait for the stream's wakeup
    std::string error;  // the stream or the connection failed

    static StreamIo done(std::size_t bytes) { return {bytes, false, false, {}}; }
    static StreamIo ended() { return {0, true, false, {}}; }
    static StreamIo later() { return {0, false, true, {}}; }
    static StreamIo failed(std::string why) { return {0, false, false, std::move(why)}; }
};

// One QUIC client connection: its loops (receive, timers, hops) run on the executor it was made on, while
// streams and datagrams are used from any executor; all of ngtcp2 runs under one lock. Streams a caller
// opens are buffered here and woken through their Wakeups; streams it marks raw, and the peer's own,
// deliver their bytes to the raw-stream handler instead (HTTP/3's streams).
class QuicConnection : public std::enable_shared_from_this<QuicConnection>
{
public:
    using DatagramHandler = std::function<void(std::span<const std::uint8_t>)>;
    using RawStreamHandler = std::function<void(std::int64_t id, std::span<const std::uint8_t>, bool fin)>;
    using ClosedHandler = std::function<void()>;

    // Handshakes (TLS checked, pins too) and gives the connection; its loops are tasks of `tasks`.
    static Task<Result<std::shared_ptr<QuicConnection>>> connect(std::unique_ptr<UdpPath> path,
                                                                 QuicOptions options, TaskGroup& tasks);
    ~QuicConnection();
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    // Handlers run under the connection's lock: they must only hand the data on.
    void setDatagramHandler(DatagramHandler handler);
    void setRawStreamHandler(RawStreamHandler handler);
    // Bytes per second sending keeps to, on top of congestion control; zero: no fixed rate.
    void setFixedSendRate(std::uint64_t rate);
    // Runs once (under the lock) when the connection fails or closes.
    void setClosedHandler(ClosedHandler handler);

    // A new bidirectional stream, woken through `readable`/`writable`; waits while the server allows no more.
    Task<Result<std::int64_t>> openStream(Wakeup readable, Wakeup writable);
    // A stream whose received bytes go to the raw-stream handler.
    Task<Result<std::int64_t>> openRawStream(bool bidirectional);
    StreamIo read(std::int64_t id, std::span<std::uint8_t> out);
    // Queues what fits in the stream's send buffer (everything for a raw stream); `fin` once all is queued.
    StreamIo write(std::int64_t id, std::span<const std::uint8_t> data, bool fin);
    // Resets both directions and forgets the stream.
    void closeStream(std::int64_t id);

    // The largest datagram payload the server accepts now; zero when it takes none.
    std::size_t maxDatagramPayload();
    void sendDatagram(std::span<const std::uint8_t> payload);

    bool alive();
    std::string error();
    void close();

private:
    struct StreamState
    {
        std::optional<Wakeup> readable, writable;  // none for raw streams
        SendBuffer send;
        std::deque<std::vector<std::uint8_t>> received;
        std::size_t receivedFront = 0;  // bytes of received.front() already read
        bool finReceived = false;
        bool ready = false;  // in _ready
        bool blocked = false;
        bool quicClosed = false;
        std::string failed;
    };

    QuicConnection(std::unique_ptr<UdpPath> path, Executor executor);

    static int onRecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                const std::uint8_t* data, std::size_t size, void* self, void*);
    static int onAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size, void* self,
                       void*);
    static int onStreamClose(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t code, void* self,
                             void*);
    static int onStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* self,
                             void*);
    static int onExtendStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* self, void*);
    static int onExtendStreams(ngtcp2_conn*, std::uint64_t, void* self);
    static int onHandshakeCompleted(ngtcp2_conn*, void* self);
    static int onRecvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size,
                              void* self);
    static int onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size, void*);
    static void onRandom(std::uint8_t* out, std::size_t size, const ngtcp2_rand_ctx*);
    static ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref);

    Result<bool> start(const QuicOptions& options);
    Task<Result<std::int64_t>> open(bool bidirectional, std::optional<std::pair<Wakeup, Wakeup>> wakeups);
    Task<void> receiveLoop(TaskGroup& tasks);
    Task<void> timerLoop();
    Task<void> hopLoop();

    // Writes what QUIC has to send into the path's queue; flushLocked also sends the queue.
    void writeLocked();
    void flushLocked();
    bool writeDatagramLocked(ngtcp2_path* path, ngtcp2_tstamp now);
    // False once the packet failed the connection.
    bool readPacketLocked(std::span<const std::uint8_t> packet);
    bool rateAllowsLocked(std::size_t bytes, ngtcp2_tstamp now);
    void rearmLocked();
    void failLocked(std::string reason);
    void failStreamLocked(StreamState& stream, std::string reason);
    void wakeAllLocked();
    std::string closeReasonLocked() const;
    StreamState* findLocked(std::int64_t id);

    Executor _executor;
    std::unique_ptr<UdpPath> _path;
    asio::steady_timer _timer;
    asio::steady_timer _hopTimer;

    std::mutex _mutex;
    ngtcp2_crypto_conn_ref _ref{};
    std::unique_ptr<QuicTls> _tls;
    ngtcp2_conn* _conn = nullptr;
    ngtcp2_path_storage _fixedPath{};
    std::map<std::int64_t, StreamState> _streams;
    std::deque<std::int64_t> _ready;
    std::deque<std::vector<std::uint8_t>> _datagrams;
    std::vector<Wakeup> _openWaiters;
    std::optional<Wakeup> _handshakeWaiter;
    bool _handshakeDone = false;
    std::string _failed;
    ngtcp2_tstamp _armedAt = UINT64_MAX;
    // The fixed send rate's token bucket (bytes), refilled as time passes.
    std::uint64_t _fixedRate = 0;
    double _tokens = 0;
    ngtcp2_tstamp _tokensAt = 0;
    ngtcp2_tstamp _rateWakeAt = UINT64_MAX;
    DatagramHandler _onDatagram;
    RawStreamHandler _onRawStream;
    ClosedHandler _onClosed;
};

}  // namespace tovra::engine::quic
