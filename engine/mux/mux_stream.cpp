#include "engine/mux/mux_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovra::engine::mux {

namespace {

// What a Stream and a PacketConn of one session share: the hop to the connection, and the one close.
class SessionHandle
{
public:
    SessionHandle(Executor executor, std::shared_ptr<Connection> connection, std::uint16_t id,
                  std::shared_ptr<Pool> pool)
        : _executor(std::move(executor)), _connection(std::move(connection)), _id(id), _pool(std::move(pool))
    {
    }
    ~SessionHandle() { close(); }
    SessionHandle(const SessionHandle&) = delete;
    SessionHandle& operator=(const SessionHandle&) = delete;

    Executor executor() { return _executor; }

    Task<IoResult> read(asio::mutable_buffer buffer, Destination* from)
    {
        co_return co_await asio::co_spawn(_connection->executor(), _connection->read(_id, buffer, from),
                                          asio::use_awaitable);
    }

    Task<IoResult> write(asio::const_buffer data, const Destination* to)
    {
        co_return co_await asio::co_spawn(_connection->executor(), _connection->write(_id, data, to),
                                          asio::use_awaitable);
    }

    void close()
    {
        if (_closed)
            return;
        _closed = true;
        asio::post(_connection->executor(), [connection = _connection, id = _id] { connection->end(id); });
        _pool->release(_connection);
    }

private:
    Executor _executor;
    std::shared_ptr<Connection> _connection;
    std::uint16_t _id;
    std::shared_ptr<Pool> _pool;
    bool _closed = false;
};

class SessionStream final : public Stream
{
public:
    template <class... Args>
    explicit SessionStream(Args&&... args) : _session(std::forward<Args>(args)...)
    {
    }

    Executor executor() override { return _session.executor(); }
    Task<IoResult> readSome(asio::mutable_buffer buffer) override { return _session.read(buffer, nullptr); }
    Task<IoResult> writeAll(asio::const_buffer buffer) override { return _session.write(buffer, nullptr); }
    // An end frame closes both ways on the server, so a half-close keeps the session until it is closed.
    Task<error_code> shutdownWrite() override { co_return error_code{}; }
    void close() override { _session.close(); }

private:
    SessionHandle _session;
};

class SessionPacketConn final : public PacketConn
{
public:
    template <class... Args>
    explicit SessionPacketConn(Args&&... args) : _session(std::forward<Args>(args)...)
    {
    }

    Executor executor() override { return _session.executor(); }
    Task<error_code> sendTo(asio::const_buffer payload, const Destination& to) override
    {
        const auto w = co_await _session.write(payload, &to);
        co_return w.ec;
    }
    Task<IoResult> receiveFrom(asio::mutable_buffer buffer, Destination& from) override
    {
        return _session.read(buffer, &from);
    }
    void close() override { _session.close(); }

private:
    SessionHandle _session;
};

using Opened = std::pair<std::shared_ptr<Connection>, std::uint16_t>;

Task<Result<Opened>> openSession(Pool& pool, Outbound& inner, TaskGroup& tasks, Destination target)
{
    auto acquired = co_await pool.acquire(inner, tasks);
    if (!acquired)
        co_return Result<Opened>::failure(acquired.error());
    auto connection = acquired.value();
    const std::uint16_t id = co_await asio::co_spawn(
        connection->executor(), connection->open(std::move(target)), asio::use_awaitable);
    if (id == 0) {
        pool.release(connection);
        co_return Result<Opened>::failure("mux: the connection to the server is gone");
    }
    co_return Opened{connection, id};
}

}  // namespace

StreamPtr makeSessionStream(Executor executor, std::shared_ptr<Connection> connection, std::uint16_t id,
                            std::shared_ptr<Pool> pool)
{
    return std::make_unique<SessionStream>(std::move(executor), std::move(connection), id, std::move(pool));
}

PacketConnPtr makeSessionPacketConn(Executor executor, std::shared_ptr<Connection> connection,
                                    std::uint16_t id, std::shared_ptr<Pool> pool)
{
    return std::make_unique<SessionPacketConn>(std::move(executor), std::move(connection), id,
                                               std::move(pool));
}

Task<Result<StreamPtr>> openSessionStream(std::shared_ptr<Pool> pool, Outbound& inner, TaskGroup& tasks,
                                          Destination target)
{
    target.network = Network::tcp;
    auto opened = co_await openSession(*pool, inner, tasks, std::move(target));
    if (!opened)
        co_return Result<StreamPtr>::failure(opened.error());
    const auto executor = co_await asio::this_coro::executor;
    auto& [connection, id] = opened.value();
    co_return makeSessionStream(executor, connection, id, std::move(pool));
}

Task<Result<PacketConnPtr>> openSessionPacketConn(std::shared_ptr<Pool> pool, Outbound& inner,
                                                  TaskGroup& tasks, Destination target)
{
    target.network = Network::udp;
    auto opened = co_await openSession(*pool, inner, tasks, std::move(target));
    if (!opened)
        co_return Result<PacketConnPtr>::failure(opened.error());
    const auto executor = co_await asio::this_coro::executor;
    auto& [connection, id] = opened.value();
    co_return makeSessionPacketConn(executor, connection, id, std::move(pool));
}

}  // namespace tovra::engine::mux
