#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "engine/common/byte_buffer.h"
#include "engine/common/destination.h"
#include "engine/common/task_group.h"
#include "engine/engine.h"
#include "engine/mux/mux_frame.h"

namespace tovra::engine::mux {

// One underlying stream and the sessions it carries. Everything here runs on its executor (the one of
// the coroutine that dialed it); the sessions' own streams reach it from theirs (mux_stream.h).
class Connection : public std::enable_shared_from_this<Connection>
{
public:
    explicit Connection(Executor executor);

    Executor executor() { return _executor; }
    // True once the underlying stream failed or was closed (readable from any thread).
    bool dead() const { return _dead.load(); }

    // Runs the reader and the writer on `tasks` over the dialed stream.
    void start(StreamPtr underlying, TaskGroup& tasks);
    // Until started or failed: the error when it failed.
    Task<error_code> ready();
    // Ends every session with `ec` and closes the underlying stream.
    void fail(error_code ec);

    // A new session to `target` (TCP or UDP by its network); its id, or 0 when the connection is dead.
    Task<std::uint16_t> open(Destination target);
    // TCP: bytes; UDP: one datagram, `from` set to its origin.
    Task<IoResult> read(std::uint16_t id, asio::mutable_buffer buffer, Destination* from);
    // TCP: the whole buffer; UDP: one datagram to `to`.
    Task<IoResult> write(std::uint16_t id, asio::const_buffer data, const Destination* to);
    // The local side is done with the session: its end frame goes out and it is forgotten.
    void end(std::uint16_t id);

private:
    struct Session
    {
        explicit Session(Executor executor) : wake(std::move(executor)) {}
        Destination target;
        ByteBuffer bytes;
        std::deque<std::pair<Destination, std::vector<std::uint8_t>>> datagrams;
        error_code ended;  // eof for a clean end by the peer
        bool peerEnded = false;
        asio::steady_timer wake;  // its reader waits here
    };

    Task<void> readLoop(std::shared_ptr<Stream> underlying, [[maybe_unused]] TaskGroup::CloseHook hook);
    Task<void> writeLoop(std::shared_ptr<Stream> underlying);
    Task<void> deliver(const ParsedFrame& frame);
    void enqueue(const std::vector<std::uint8_t>& frames);
    std::shared_ptr<Session> find(std::uint16_t id);

    Executor _executor;
    std::atomic<bool> _dead{false};
    bool _started = false;
    error_code _error;
    std::shared_ptr<Stream> _underlying;
    std::map<std::uint16_t, std::shared_ptr<Session>> _sessions;
    std::uint16_t _lastId = 0;
    std::vector<std::uint8_t> _pending;  // frames not yet handed to the writer
    std::uint64_t _queued = 0;           // bytes ever queued, and ever written
    std::uint64_t _written = 0;
    asio::steady_timer _readyWake;
    asio::steady_timer _writerWake;
    asio::steady_timer _writtenWake;
    asio::steady_timer _roomWake;
};

}  // namespace tovra::engine::mux
