#include "engine/mux/mux_connection.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovra::engine::mux {

namespace {

// What one session may hold unread before the reader waits for it: one slow reader stalls the others
// for a moment rather than growing without bound.
constexpr std::size_t kSessionBacklog = 512 * 1024;
constexpr std::size_t kDatagramBacklog = 256;
constexpr std::size_t kReadChunk = 64 * 1024;

// Waits until the timer is cancelled (the wake-up of whoever waits on it).
Task<void> sleepOn(asio::steady_timer& timer)
{
    timer.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

Connection::Connection(Executor executor)
    : _executor(executor), _readyWake(executor), _writerWake(executor), _writtenWake(executor),
      _roomWake(executor)
{
}

void Connection::start(StreamPtr underlying, TaskGroup& tasks)
{
    _underlying = std::shared_ptr<Stream>(std::move(underlying));
    if (tasks.closing()) {
        fail(asio::error::operation_aborted);
        return;
    }
    auto self = shared_from_this();
    auto hook = tasks.onClose(_executor, [self] { self->fail(asio::error::operation_aborted); });
    tasks.spawn(_executor, readLoop(_underlying, std::move(hook)));
    tasks.spawn(_executor, writeLoop(_underlying));
    _started = true;
    _readyWake.cancel();
}

Task<error_code> Connection::ready()
{
    auto self = shared_from_this();
    while (!_started && !_error)
        co_await sleepOn(_readyWake);
    co_return _error;
}

void Connection::fail(error_code ec)
{
    if (_error)
        return;
    _error = ec;
    _dead = true;
    for (auto& [id, session] : _sessions) {
        if (!session->ended)
            session->ended = ec;
        session->wake.cancel();
    }
    if (_underlying)
        _underlying->close();
    _readyWake.cancel();
    _writerWake.cancel();
    _writtenWake.cancel();
    _roomWake.cancel();
}

Task<std::uint16_t> Connection::open(Destination target)
{
    auto self = shared_from_this();
    if (_error || _lastId == 0xFFFF)
        co_return 0;
    const std::uint16_t id = ++_lastId;
    auto session = std::make_shared<Session>(_executor);
    session->target = target;
    _sessions.emplace(id, session);
    std::vector<std::uint8_t> frame;
    if (!appendFrame(frame, FrameHead{id, Status::open, 0, target}, {})) {
        _sessions.erase(id);
        co_return 0;
    }
    enqueue(frame);
    co_return id;
}

std::shared_ptr<Connection::Session> Connection::find(std::uint16_t id)
{
    const auto it = _sessions.find(id);
    return it == _sessions.end() ? nullptr : it->second;
}

Task<IoResult> Connection::read(std::uint16_t id, asio::mutable_buffer buffer, Destination* from)
{
    auto self = shared_from_this();
    auto session = find(id);
    if (!session)
        co_return IoResult{asio::error::operation_aborted, 0};
    for (;;) {
        if (from && !session->datagrams.empty()) {
            auto& [origin, payload] = session->datagrams.front();
            const std::size_t n = std::min(buffer.size(), payload.size());
            std::copy_n(payload.begin(), n, static_cast<std::uint8_t*>(buffer.data()));
            *from = origin;
            session->datagrams.pop_front();
            co_return IoResult{{}, n};
        }
        if (!from && !session->bytes.empty()) {
            const std::size_t n = session->bytes.take(buffer.data(), buffer.size());
            _roomWake.cancel();
            co_return IoResult{{}, n};
        }
        if (session->ended)
            co_return IoResult{session->ended, 0};
        co_await sleepOn(session->wake);
    }
}

Task<IoResult> Connection::write(std::uint16_t id, asio::const_buffer data, const Destination* to)
{
    auto self = shared_from_this();
    auto session = find(id);
    if (!session)
        co_return IoResult{asio::error::operation_aborted, 0};
    if (session->ended)
        co_return IoResult{
            session->ended == asio::error::eof ? error_code(asio::error::broken_pipe) : session->ended, 0};
    const crypto::Bytes bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
    std::vector<std::uint8_t> frames;
    if (to) {
        // One datagram per frame, with its address so that one session reaches any destination.
        if (!appendFrame(frames, FrameHead{id, Status::keep, 0, *to}, bytes))
            co_return IoResult{asio::error::message_size, 0};
    } else {
        for (std::size_t at = 0; at < bytes.size(); at += kMaxFrameData)
            appendFrame(frames, FrameHead{id, Status::keep, 0, std::nullopt},
                        bytes.subspan(at, std::min<std::size_t>(kMaxFrameData, bytes.size() - at)));
    }
    enqueue(frames);
    const std::uint64_t mine = _queued;
    while (_written < mine && !_error)
        co_await sleepOn(_writtenWake);
    if (_written < mine)
        co_return IoResult{_error, 0};
    co_return IoResult{{}, data.size()};
}

void Connection::end(std::uint16_t id)
{
    auto session = find(id);
    if (!session)
        return;
    _sessions.erase(id);
    if (!session->ended)
        session->ended = asio::error::operation_aborted;
    session->wake.cancel();
    if (session->peerEnded || _error)
        return;
    std::vector<std::uint8_t> frame;
    appendFrame(frame, FrameHead{id, Status::end, 0, std::nullopt}, {});
    enqueue(frame);
}

void Connection::enqueue(const std::vector<std::uint8_t>& frames)
{
    _pending.insert(_pending.end(), frames.begin(), frames.end());
    _queued += frames.size();
    _writerWake.cancel();
}

Task<void> Connection::writeLoop(std::shared_ptr<Stream> underlying)
{
    auto self = shared_from_this();
    std::vector<std::uint8_t> sending;
    for (;;) {
        while (_pending.empty() && !_error)
            co_await sleepOn(_writerWake);
        if (_error)
            co_return;
        sending.swap(_pending);
        _pending.clear();
        const auto w = co_await underlying->writeAll(asio::buffer(sending));
        if (w.ec) {
            fail(w.ec);
            co_return;
        }
        _written += sending.size();
        sending.clear();
        _writtenWake.cancel();
    }
}

// `hook` lives as long as the loop: closing the instance fails the connection.
Task<void> Connection::readLoop(std::shared_ptr<Stream> underlying,
                                [[maybe_unused]] TaskGroup::CloseHook hook)
{
    auto self = shared_from_this();
    ByteBuffer in(kReadChunk);
    for (;;) {
        for (;;) {
            const auto parsed = parseFrame(in.bytes());
            if (parsed.malformed) {
                fail(boost::system::errc::make_error_code(boost::system::errc::bad_message));
                co_return;
            }
            if (!parsed.frame)
                break;
            co_await deliver(*parsed.frame);
            in.consume(parsed.frame->size);
        }
        if (_error)
            co_return;
        const auto room = in.prepare(kReadChunk);
        const auto r = co_await underlying->readSome(asio::buffer(room.data(), room.size()));
        if (r.ec) {
            // The server going away ends every session with an error, never with a clean end.
            fail(r.ec == asio::error::eof ? error_code(asio::error::connection_reset) : r.ec);
            co_return;
        }
        in.commit(r.bytes);
    }
}

Task<void> Connection::deliver(const ParsedFrame& frame)
{
    auto session = find(frame.head.session);
    if (!session)
        co_return;
    if (frame.head.status == Status::end) {
        session->peerEnded = true;
        if (!session->ended)
            session->ended = frame.head.option & kOptionError ? error_code(asio::error::connection_reset)
                                                              : error_code(asio::error::eof);
        session->wake.cancel();
        co_return;
    }
    if (frame.head.status != Status::keep || frame.data.empty())
        co_return;
    if (session->target.network == Network::udp) {
        if (session->datagrams.size() >= kDatagramBacklog)
            session->datagrams.pop_front();
        Destination origin = frame.head.target ? *frame.head.target : session->target;
        origin.network = Network::udp;
        session->datagrams.emplace_back(std::move(origin),
                                        std::vector<std::uint8_t>(frame.data.begin(), frame.data.end()));
    } else {
        while (session->bytes.size() >= kSessionBacklog && !session->ended && !_error)
            co_await sleepOn(_roomWake);
        if (session->ended)
            co_return;
        session->bytes.append(frame.data);
    }
    session->wake.cancel();
}

}  // namespace tovra::engine::mux
