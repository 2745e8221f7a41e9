#include "engine/quic/quic_stream.h"

#include <boost/asio/this_coro.hpp>

#include "engine/common/result.h"

namespace tovra::engine::quic {
namespace {

error_code streamError()
{
    return make_error_code(asio::error::connection_reset);
}

class QuicStream final : public Stream
{
public:
    QuicStream(std::shared_ptr<QuicConnection> connection, std::int64_t id, Executor executor,
               Wakeup readable, Wakeup writable)
        : _connection(std::move(connection)), _id(id), _executor(std::move(executor)),
          _readable(std::move(readable)), _writable(std::move(writable))
    {
    }
    ~QuicStream() override { _connection->closeStream(_id); }

    Executor executor() override { return _executor; }

    Task<IoResult> readSome(asio::mutable_buffer buffer) override
    {
        const std::span out(static_cast<std::uint8_t*>(buffer.data()), buffer.size());
        for (;;) {
            if (_closed)
                co_return IoResult{make_error_code(asio::error::operation_aborted)};
            const StreamIo io = _connection->read(_id, out);
            if (io.bytes > 0)
                co_return IoResult{{}, io.bytes};
            if (io.end)
                co_return IoResult{make_error_code(asio::error::eof)};
            if (!io.error.empty())
                co_return IoResult{streamError()};
            co_await _readable.wait();
        }
    }

    Task<IoResult> writeAll(asio::const_buffer buffer) override
    {
        std::span data(static_cast<const std::uint8_t*>(buffer.data()), buffer.size());
        const std::size_t total = data.size();
        while (!data.empty()) {
            if (_closed)
                co_return IoResult{make_error_code(asio::error::operation_aborted)};
            const StreamIo io = _connection->write(_id, data, false);
            if (!io.error.empty())
                co_return IoResult{streamError()};
            data = data.subspan(io.bytes);
            if (io.wait)
                co_await _writable.wait();
        }
        co_return IoResult{{}, total};
    }

    Task<error_code> shutdownWrite() override
    {
        const StreamIo io = _connection->write(_id, {}, true);
        co_return io.error.empty() ? error_code() : streamError();
    }

    void close() override
    {
        _closed = true;
        _connection->closeStream(_id);
        _readable.notify();
        _writable.notify();
    }

private:
    std::shared_ptr<QuicConnection> _connection;
    std::int64_t _id;
    Executor _executor;
    Wakeup _readable, _writable;
    bool _closed = false;
};

}  // namespace

Task<Result<StreamPtr>> openQuicStream(std::shared_ptr<QuicConnection> connection)
{
    const Executor executor = co_await asio::this_coro::executor;
    Wakeup readable(executor), writable(executor);
    auto id = co_await connection->openStream(readable, writable);
    if (!id)
        co_return Result<StreamPtr>::failure(id.error());
    co_return StreamPtr(
        std::make_unique<QuicStream>(std::move(connection), id.value(), executor, readable, writable));
}

}  // namespace tovra::engine::quic
