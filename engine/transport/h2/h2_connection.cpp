#include "engine/transport/h2/h2_connection.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nghttp2/nghttp2.h>

#include "engine/common/buffer_pool.h"
#include "engine/common/byte_buffer.h"
#include "engine/common/deadline.h"
#include "engine/common/task_group.h"
#include "engine/transport/layered_stream.h"
#include "engine/transport/tcp_stream.h"

namespace tovra::engine {

namespace {

constexpr std::size_t kWriteBatch = 256 * 1024;
constexpr std::uint32_t kMaxFrameSize = 64 * 1024;

// A timer used as a wake-up signal on one executor: the waiter checks its condition, then sleeps until
// someone calls wake().
class Signal
{
public:
    explicit Signal(Executor executor) : _timer(std::move(executor)) {}
    Task<void> wait()
    {
        _timer.expires_at(asio::steady_timer::time_point::max());
        error_code ec;
        co_await _timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    void wake() { _timer.cancel(); }

private:
    asio::steady_timer _timer;
};

struct RequestState
{
    explicit RequestState(const Executor& executor)
        : readable(executor), writable(executor), answered(executor)
    {
    }

    std::int32_t id = -1;
    bool open = false;  // known to nghttp2
    bool headSent = false;
    bool headReceived = false;
    bool remoteEnded = false;
    error_code error;
    H2Stream::Response response;
    ByteBuffer in;
    std::string body;  // a fixed request body
    const std::uint8_t* sendData = nullptr;
    std::size_t sendLeft = 0;
    bool sendEnd = false;
    bool deferred = false;
    Signal readable, writable, answered;

    void wakeAll()
    {
        readable.wake();
        writable.wake();
        answered.wake();
    }
};

struct SessionDeleter
{
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

RequestState* requestOf(nghttp2_session* session, std::int32_t id)
{
    return static_cast<RequestState*>(nghttp2_session_get_stream_user_data(session, id));
}

int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t nameLen, const std::uint8_t* value, std::size_t valueLen, std::uint8_t, void*)
{
    if (frame->hd.type != NGHTTP2_HEADERS)
        return 0;
    RequestState* r = requestOf(session, frame->hd.stream_id);
    if (!r)
        return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), nameLen);
    const std::string_view v(reinterpret_cast<const char*>(value), valueLen);
    if (n == ":status")
        r->response.status = std::atoi(std::string(v).c_str());
    else
        r->response.headers.emplace_back(n, v);
    return 0;
}

int onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                std::size_t len, void*)
{
    // The connection's window comes back at once, the stream's as its reader takes the bytes: a stream
    // nobody reads holds back only itself.
    nghttp2_session_consume_connection(session, len);
    RequestState* r = requestOf(session, id);
    if (!r)
        return 0;
    r->in.append({data, len});
    r->readable.wake();
    return 0;
}

int onFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void*)
{
    if (frame->hd.type != NGHTTP2_HEADERS)
        return 0;
    if (RequestState* r = requestOf(session, frame->hd.stream_id)) {
        r->headSent = true;
        r->answered.wake();
    }
    return 0;
}

// Hands nghttp2 what the writer offers; defers the stream while there is nothing.
ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                 nghttp2_data_source* source, void*)
{
    auto* r = static_cast<RequestState*>(source->ptr);
    if (r->sendLeft > 0) {
        const std::size_t n = std::min(length, r->sendLeft);
        std::memcpy(buf, r->sendData, n);
        r->sendData += n;
        r->sendLeft -= n;
        if (r->sendLeft == 0) {
            r->writable.wake();
            if (r->sendEnd)
                *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }
    if (r->sendEnd) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    r->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
}

template <class T>
Task<T> onExecutor(Executor executor, Task<T> task)
{
    const Executor here = co_await asio::this_coro::executor;
    if (here == executor)
        co_return co_await std::move(task);
    co_return co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
}

}  // namespace

// The connection's state and its loops; everything here runs on `executor` except the atomics.
struct H2Connection::State
{
    State(StreamPtr stream, H2Settings s)
        : executor(stream->executor()), lower(std::move(stream)), settings(s), writable(executor),
          settingsArrived(executor), pingTimer(executor)
    {
    }

    Executor executor;
    StreamPtr lower;
    H2Settings settings;
    std::unique_ptr<nghttp2_session, SessionDeleter> session;
    std::map<std::int32_t, std::shared_ptr<RequestState>> requests;
    Signal writable;
    Signal settingsArrived;
    asio::steady_timer pingTimer;
    bool settingsReceived = false;
    bool pingAnswered = true;
    bool closeWhenIdle = false;
    error_code failure;
    ByteBuffer out;
    TaskGroup::CloseHook hook;
    std::atomic<bool> closed{false};
    std::atomic<bool> goaway{false};

    bool usable() const { return !closed && !goaway; }
    // One of the loops, keeping the connection alive while it runs.
    Task<void> run([[maybe_unused]] std::shared_ptr<H2Connection> keep, Task<void> (State::*loop)())
    {
        co_await (this->*loop)();
    }
    void wakeWriter() { writable.wake(); }

    void fail(error_code ec)
    {
        if (closed.exchange(true))
            return;
        failure = ec;
        for (auto& [id, r] : requests) {
            if (!r->remoteEnded && !r->error)
                r->error = ec;
            r->open = false;
            r->wakeAll();
        }
        requests.clear();
        settingsArrived.wake();
        writable.wake();
        pingTimer.cancel();
        lower->close();
    }

    void streamClosed(std::int32_t id, std::uint32_t code)
    {
        const auto it = requests.find(id);
        if (it == requests.end())
            return;
        RequestState& r = *it->second;
        r.open = false;
        if (code == NGHTTP2_REFUSED_STREAM)
            r.error = asio::error::connection_refused;
        else if (code != NGHTTP2_NO_ERROR && !r.error)
            r.error = asio::error::connection_reset;
        else if (!r.error)
            r.remoteEnded = true;
        r.wakeAll();
        requests.erase(it);
        endIfIdle();
    }

    void endIfIdle()
    {
        if (closeWhenIdle && requests.empty() && !closed) {
            nghttp2_session_terminate_session(session.get(), NGHTTP2_NO_ERROR);
            wakeWriter();
        }
    }

    // Gives back the stream's receive window for bytes its reader took.
    void consumed(RequestState& r, std::size_t n)
    {
        if (closed || n == 0 || !r.open)
            return;
        nghttp2_session_consume_stream(session.get(), r.id, n);
        wakeWriter();
    }

    void reset(RequestState& r)
    {
        if (!r.error && !(r.remoteEnded && !r.open))
            r.error = asio::error::operation_aborted;
        r.in.clear();
        if (r.open && !closed) {
            nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, r.id, NGHTTP2_CANCEL);
            wakeWriter();
        }
        r.wakeAll();
    }

    void resume(RequestState& r)
    {
        if (r.deferred && r.open) {
            r.deferred = false;
            nghttp2_session_resume_data(session.get(), r.id);
        }
        wakeWriter();
    }

    Task<void> writer()
    {
        while (!closed) {
            while (out.size() < kWriteBatch) {
                const std::uint8_t* data = nullptr;
                const ssize_t n = nghttp2_session_mem_send(session.get(), &data);
                if (n < 0) {
                    fail(corruptStreamError());
                    co_return;
                }
                if (n == 0)
                    break;
                out.append({data, static_cast<std::size_t>(n)});
            }
            if (!out.empty()) {
                const auto w = co_await lower->writeAll(asio::buffer(out.data(), out.size()));
                out.clear();
                if (w.ec) {
                    fail(w.ec);
                    co_return;
                }
                continue;
            }
            if (!nghttp2_session_want_read(session.get()) && !nghttp2_session_want_write(session.get()))
                break;  // GOAWAY exchanged and every stream done
            co_await writable.wait();
        }
        fail(asio::error::eof);
    }

    Task<void> reader()
    {
        auto buffer = BufferPool::take();
        while (!closed) {
            const auto r = co_await lower->readSome(asio::buffer(buffer.get(), BufferPool::kSize));
            if (r.ec) {
                fail(r.ec);
                break;
            }
            const auto* data = reinterpret_cast<const std::uint8_t*>(buffer.get());
            if (nghttp2_session_mem_recv(session.get(), data, r.bytes) < 0) {
                fail(corruptStreamError());
                break;
            }
            wakeWriter();
        }
    }

    Task<void> pinger()
    {
        error_code ec;
        for (;;) {
            pingTimer.expires_after(settings.pingInterval);
            co_await pingTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (closed)
                co_return;
            if (requests.empty() && !settings.pingWithoutStreams)
                continue;
            pingAnswered = false;
            nghttp2_submit_ping(session.get(), NGHTTP2_FLAG_NONE, nullptr);
            wakeWriter();
            pingTimer.expires_after(settings.pingTimeout);
            co_await pingTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (closed)
                co_return;
            if (!pingAnswered) {
                fail(asio::error::timed_out);
                co_return;
            }
        }
    }

    // Submits the request and waits (bounded) until its head is on the wire.
    Task<std::string> submit(std::shared_ptr<RequestState> r, H2Request request)
    {
        if (!usable())
            co_return std::string("http/2: the connection takes no new requests");
        H2Headers fields = {{":method", request.method},
                            {":scheme", request.scheme},
                            {":authority", request.authority},
                            {":path", request.path}};
        for (auto& [name, value] : request.headers) {
            std::string lowered = name;
            std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            fields.emplace_back(std::move(lowered), std::move(value));
        }
        std::vector<nghttp2_nv> nv;
        for (auto& [name, value] : fields)
            nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                          reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                          NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider provider{};
        provider.source.ptr = r.get();
        provider.read_callback = readBody;
        const bool noBody = request.body && request.body->empty();
        if (request.body) {
            r->body = std::move(*request.body);
            r->sendData = reinterpret_cast<const std::uint8_t*>(r->body.data());
            r->sendLeft = r->body.size();
            r->sendEnd = true;
        }
        const std::int32_t id = nghttp2_submit_request(session.get(), nullptr, nv.data(), nv.size(),
                                                       noBody ? nullptr : &provider, r.get());
        if (id < 0)
            co_return std::string("http/2: ") + nghttp2_strerror(id);
        r->id = id;
        r->open = true;
        requests.emplace(id, r);
        wakeWriter();
        Deadline deadline(executor, kConnectLimit, [this, r] {
            if (!r->headSent)
                reset(*r);
        });
        while (!r->headSent && !r->error && r->open)
            co_await r->answered.wait();
        if (deadline.expired())
            co_return std::string("http/2: the request was not sent in time");
        if (!r->headSent)
            co_return "http/2: " + (r->error ? r->error : failure).message();
        co_return std::string();
    }

    Task<IoResult> read(std::shared_ptr<RequestState> r, asio::mutable_buffer buffer)
    {
        for (;;) {
            if (!r->in.empty()) {
                const std::size_t n = r->in.take(buffer.data(), buffer.size());
                consumed(*r, n);
                co_return IoResult{{}, n};
            }
            if (r->error)
                co_return IoResult{r->error, 0};
            if (r->remoteEnded)
                co_return IoResult{asio::error::eof, 0};
            co_await r->readable.wait();
        }
    }

    Task<IoResult> write(std::shared_ptr<RequestState> r, asio::const_buffer buffer)
    {
        if (r->error)
            co_return IoResult{r->error, 0};
        if (r->sendEnd || !r->open)
            co_return IoResult{asio::error::broken_pipe, 0};
        r->sendData = static_cast<const std::uint8_t*>(buffer.data());
        r->sendLeft = buffer.size();
        resume(*r);
        while (r->sendLeft > 0 && !r->error && r->open)
            co_await r->writable.wait();
        if (r->sendLeft > 0) {
            const std::size_t sent = buffer.size() - r->sendLeft;
            r->sendLeft = 0;
            r->sendData = nullptr;
            co_return IoResult{r->error ? r->error : asio::error::broken_pipe, sent};
        }
        co_return IoResult{{}, buffer.size()};
    }

    Task<error_code> endRequest(std::shared_ptr<RequestState> r)
    {
        if (!r->sendEnd) {
            r->sendEnd = true;
            resume(*r);
        }
        co_return error_code{};
    }

    // Empty once the answer's head is in r->response, else why none came.
    Task<std::string> awaitResponse(std::shared_ptr<RequestState> r)
    {
        while (!r->headReceived && !r->error && !(r->remoteEnded && !r->open))
            co_await r->answered.wait();
        if (!r->headReceived)
            co_return "http/2: no answer (" + (r->error ? r->error : error_code(asio::error::eof)).message() +
                ")";
        co_return std::string();
    }

    Task<std::string> awaitSettings()
    {
        Deadline deadline(executor, kConnectLimit, [this] { fail(asio::error::timed_out); });
        while (!settingsReceived && !closed)
            co_await settingsArrived.wait();
        if (settingsReceived)
            co_return std::string();
        co_return "http/2: no SETTINGS from the server (" + failure.message() + ")";
    }
};

namespace {

H2Connection::State& stateOf(void* user)
{
    return *static_cast<H2Connection::State*>(user);
}

int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user)
{
    stateOf(user).streamClosed(id, code);
    return 0;
}

int onFrameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* user)
{
    auto& s = stateOf(user);
    switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
            s.settingsReceived = true;
            s.settingsArrived.wake();
        }
        return 0;
    case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK)
            s.pingAnswered = true;
        return 0;
    case NGHTTP2_GOAWAY: s.goaway = true; return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: break;
    default: return 0;
    }
    RequestState* r = requestOf(session, frame->hd.stream_id);
    if (!r)
        return 0;
    // An interim answer (1xx) is not the response.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE &&
        r->response.status >= 200) {
        r->headReceived = true;
        r->answered.wake();
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        r->remoteEnded = true;
        r->wakeAll();
    }
    return 0;
}

struct CallbacksDeleter
{
    void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};

}  // namespace

// The stream of one request, used on the executor that opened it; each step runs on the connection's.
class H2StreamImpl final : public H2Stream
{
public:
    H2StreamImpl(std::shared_ptr<H2Connection> c, std::shared_ptr<RequestState> r, Executor executor)
        : _c(std::move(c)), _r(std::move(r)), _executor(std::move(executor))
    {
    }
    ~H2StreamImpl() override { close(); }

    Executor executor() override { return _executor; }
    Task<IoResult> readSome(asio::mutable_buffer buffer) override
    {
        co_return co_await onExecutor(state().executor, state().read(_r, buffer));
    }
    Task<IoResult> writeAll(asio::const_buffer buffer) override
    {
        co_return co_await onExecutor(state().executor, state().write(_r, buffer));
    }
    Task<error_code> shutdownWrite() override
    {
        co_return co_await onExecutor(state().executor, state().endRequest(_r));
    }
    Task<Result<Response>> response() override
    {
        const std::string error = co_await onExecutor(state().executor, state().awaitResponse(_r));
        if (!error.empty())
            co_return Result<Response>::failure(error);
        co_return _r->response;
    }
    void close() override
    {
        asio::post(state().executor, [c = _c, r = _r] { c->_state->reset(*r); });
    }

private:
    H2Connection::State& state() { return *_c->_state; }

    std::shared_ptr<H2Connection> _c;
    std::shared_ptr<RequestState> _r;
    Executor _executor;
};

H2Connection::H2Connection(StreamPtr lower, H2Settings settings)
    : _state(std::make_unique<State>(std::move(lower), settings))
{
}

H2Connection::~H2Connection() = default;

bool H2Connection::usable() const
{
    return _state->usable();
}

bool H2Connection::closed() const
{
    return _state->closed;
}

Task<Result<std::shared_ptr<H2Connection>>> H2Connection::start(StreamPtr lower, H2Settings settings,
                                                                TaskGroup& tasks)
{
    using R = Result<std::shared_ptr<H2Connection>>;
    if (tasks.closing())
        co_return R::failure("http/2: closing");
    std::shared_ptr<H2Connection> c(new H2Connection(std::move(lower), settings));
    State& s = *c->_state;

    nghttp2_session_callbacks* raw = nullptr;
    nghttp2_session_callbacks_new(&raw);
    std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw);
    nghttp2_session_callbacks_set_on_header_callback(raw, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw, onFrameReceived);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(raw, onFrameSent);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw, onStreamClose);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Window updates follow what the reader takes (see consumed()).
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session* session = nullptr;
    const int rv = nghttp2_session_client_new2(&session, raw, &s, option);
    nghttp2_option_del(option);
    if (rv != 0)
        co_return R::failure(std::string("http/2: ") + nghttp2_strerror(rv));
    s.session.reset(session);

    const nghttp2_settings_entry entries[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                              {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.streamWindow},
                                              {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, entries, std::size(entries));
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<std::int32_t>(settings.connectionWindow));

    std::weak_ptr<H2Connection> weak = c;
    s.hook = tasks.onClose(s.executor, [weak] {
        if (auto alive = weak.lock())
            alive->close();
    });
    tasks.spawn(s.executor, s.run(c, &State::reader));
    tasks.spawn(s.executor, s.run(c, &State::writer));
    if (settings.pingInterval.count() > 0)
        tasks.spawn(s.executor, s.run(c, &State::pinger));

    const std::string error = co_await s.awaitSettings();
    if (!error.empty())
        co_return R::failure(error);
    co_return c;
}

Task<Result<std::unique_ptr<H2Stream>>> H2Connection::open(H2Request request)
{
    using R = Result<std::unique_ptr<H2Stream>>;
    const Executor caller = co_await asio::this_coro::executor;
    auto r = std::make_shared<RequestState>(_state->executor);
    const std::string error = co_await onExecutor(_state->executor, _state->submit(r, std::move(request)));
    if (!error.empty())
        co_return R::failure(error);
    co_return std::unique_ptr<H2Stream>(std::make_unique<H2StreamImpl>(shared_from_this(), r, caller));
}

void H2Connection::close()
{
    asio::post(_state->executor,
               [self = shared_from_this()] { self->_state->fail(asio::error::operation_aborted); });
}

void H2Connection::closeWhenIdle()
{
    asio::post(_state->executor, [self = shared_from_this()] {
        self->_state->closeWhenIdle = true;
        self->_state->endIfIdle();
    });
}

}  // namespace tovra::engine
