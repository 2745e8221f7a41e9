#include "engine/quic/http3_request.h"

#include <array>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <nghttp3/nghttp3.h>

#include "engine/common/deadline.h"
#include "engine/common/result.h"

namespace tovra::engine::quic {
namespace {

std::string text(nghttp3_rcbuf* buffer)
{
    const nghttp3_vec v = nghttp3_rcbuf_get_buf(buffer);
    return {reinterpret_cast<const char*>(v.base), v.len};
}

// The nghttp3 side of the exchange. The QUIC connection feeds it under its own lock (then this one);
// the request's coroutine takes only this lock, and never both.
class Exchange
{
public:
    Exchange(Executor executor, std::int64_t requestId) : _wakeup(std::move(executor)), _requestId(requestId)
    {
    }
    ~Exchange()
    {
        if (_h3)
            nghttp3_conn_del(_h3);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    std::string start(std::int64_t control, std::int64_t encoder, std::int64_t decoder,
                      const std::vector<std::pair<std::string, std::string>>& fields)
    {
        nghttp3_callbacks callbacks{};
        callbacks.recv_header = onHeader;
        callbacks.end_headers = onEndHeaders;
        callbacks.reset_stream = onReset;
        callbacks.stream_close = onClose;
        nghttp3_settings settings;
        nghttp3_settings_default(&settings);
        // No dynamic table: nothing the server sends can wait on its encoder stream.
        settings.qpack_max_dtable_capacity = 0;
        settings.qpack_blocked_streams = 0;
        std::lock_guard lock(_mutex);
        if (nghttp3_conn_client_new(&_h3, &callbacks, &settings, nghttp3_mem_default(), this) != 0)
            return "http/3: out of memory";
        std::vector<nghttp3_nv> nva;
        for (const auto& [name, value] : fields)
            nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                           value.size(), NGHTTP3_NV_FLAG_NONE});
        if (nghttp3_conn_bind_control_stream(_h3, control) != 0 ||
            nghttp3_conn_bind_qpack_streams(_h3, encoder, decoder) != 0 ||
            nghttp3_conn_submit_request(_h3, _requestId, nva.data(), nva.size(), nullptr, nullptr) != 0)
            return "http/3: cannot submit the request";
        return {};
    }

    // Under the QUIC connection's lock.
    void received(std::int64_t id, std::span<const std::uint8_t> data, bool fin)
    {
        std::lock_guard lock(_mutex);
        if (nghttp3_conn_read_stream(_h3, id, data.data(), data.size(), fin ? 1 : 0) < 0 && _error.empty())
            _error = "http/3: malformed data from the server";
        _wakeup.notify();
    }

    // What nghttp3 wants sent next: the stream, its bytes (copied) and whether they end it.
    struct Pending
    {
        std::int64_t id = -1;
        std::vector<std::uint8_t> bytes;
        bool fin = false;
    };
    Pending next()
    {
        std::lock_guard lock(_mutex);
        Pending pending;
        std::array<nghttp3_vec, 16> vecs;
        int fin = 0;
        const auto count = nghttp3_conn_writev_stream(_h3, &pending.id, &fin, vecs.data(), vecs.size());
        if (count < 0 || pending.id < 0) {
            pending.id = -1;
            return pending;
        }
        for (nghttp3_ssize i = 0; i < count; ++i)
            pending.bytes.insert(pending.bytes.end(), vecs[static_cast<std::size_t>(i)].base,
                                 vecs[static_cast<std::size_t>(i)].base +
                                     vecs[static_cast<std::size_t>(i)].len);
        pending.fin = fin != 0;
        // Copied: nghttp3 may let go of them at once.
        nghttp3_conn_add_write_offset(_h3, pending.id, pending.bytes.size());
        nghttp3_conn_add_ack_offset(_h3, pending.id, pending.bytes.size());
        return pending;
    }

    void abandon(std::string reason)
    {
        std::lock_guard lock(_mutex);
        if (_error.empty())
            _error = std::move(reason);
        _wakeup.notify();
    }

    // Done: the response header, or why not.
    std::optional<Result<Http3Response>> outcome()
    {
        std::lock_guard lock(_mutex);
        if (_headersDone)
            return Result<Http3Response>(_response);
        if (!_error.empty())
            return Result<Http3Response>::failure(_error);
        return std::nullopt;
    }

    const Wakeup& wakeup() const { return _wakeup; }

private:
    static Exchange& of(void* self) { return *static_cast<Exchange*>(self); }

    static int onHeader(nghttp3_conn*, std::int64_t id, std::int32_t token, nghttp3_rcbuf* name,
                        nghttp3_rcbuf* value, std::uint8_t, void* self, void*)
    {
        Exchange& e = of(self);
        if (id != e._requestId)
            return 0;
        if (token == NGHTTP3_QPACK_TOKEN__STATUS)
            e._response.status = std::atoi(text(value).c_str());
        else
            e._response.headers[text(name)] = text(value);
        return 0;
    }

    static int onEndHeaders(nghttp3_conn*, std::int64_t id, int, void* self, void*)
    {
        Exchange& e = of(self);
        if (id == e._requestId)
            e._headersDone = true;
        return 0;
    }

    static int onReset(nghttp3_conn*, std::int64_t id, std::uint64_t, void* self, void*)
    {
        Exchange& e = of(self);
        if (id == e._requestId && e._error.empty())
            e._error = "http/3: the server reset the request";
        return 0;
    }

    static int onClose(nghttp3_conn*, std::int64_t id, std::uint64_t, void* self, void*)
    {
        Exchange& e = of(self);
        if (id == e._requestId && !e._headersDone && e._error.empty())
            e._error = "http/3: the server closed the request without an answer";
        return 0;
    }

    std::mutex _mutex;
    nghttp3_conn* _h3 = nullptr;
    Wakeup _wakeup;
    std::int64_t _requestId;
    Http3Response _response;
    bool _headersDone = false;
    std::string _error;
};

}  // namespace

Task<Result<Http3Response>> http3Request(std::shared_ptr<QuicConnection> connection,
                                         std::vector<std::pair<std::string, std::string>> fields,
                                         std::chrono::milliseconds limit)
{
    std::array<std::int64_t, 3> uni{};
    for (auto& id : uni) {
        auto opened = co_await connection->openRawStream(false);
        if (!opened)
            co_return Result<Http3Response>::failure(opened.error());
        id = opened.value();
    }
    auto request = co_await connection->openRawStream(true);
    if (!request)
        co_return Result<Http3Response>::failure(request.error());

    const Executor executor = co_await asio::this_coro::executor;
    auto exchange = std::make_shared<Exchange>(executor, request.value());
    if (const auto error = exchange->start(uni[0], uni[1], uni[2], fields); !error.empty())
        co_return Result<Http3Response>::failure(error);
    connection->setRawStreamHandler([exchange](std::int64_t id, std::span<const std::uint8_t> data,
                                               bool fin) { exchange->received(id, data, fin); });
    connection->setClosedHandler(
        [exchange] { exchange->abandon("quic: the connection ended before the answer"); });
    Deadline deadline(executor, limit, [exchange] { exchange->abandon("http/3: no answer in time"); });

    std::optional<Result<Http3Response>> outcome;
    for (;;) {
        for (auto pending = exchange->next(); pending.id >= 0; pending = exchange->next())
            if (const auto w = connection->write(pending.id, pending.bytes, pending.fin); !w.error.empty())
                exchange->abandon(w.error);
        outcome = exchange->outcome();
        if (outcome)
            break;
        co_await exchange->wakeup().wait();
    }
    // The exchange is done; later HTTP/3 bytes (the server's settings, a body) are dropped.
    connection->setRawStreamHandler(nullptr);
    connection->setClosedHandler(nullptr);
    co_return std::move(*outcome);
}

}  // namespace tovra::engine::quic
