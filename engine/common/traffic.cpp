#include "engine/common/traffic.h"

namespace tovra::engine {

namespace {

class CountedStream final : public Stream
{
public:
    CountedStream(StreamPtr inner, std::shared_ptr<TrafficCounters> counters)
        : _inner(std::move(inner)), _counters(std::move(counters))
    {
    }

    Executor executor() override { return _inner->executor(); }
    Task<IoResult> readSome(asio::mutable_buffer buffer) override
    {
        IoResult r = co_await _inner->readSome(buffer);
        _counters->down.fetch_add(r.bytes, std::memory_order_relaxed);
        co_return r;
    }
    Task<IoResult> writeAll(asio::const_buffer buffer) override
    {
        IoResult r = co_await _inner->writeAll(buffer);
        _counters->up.fetch_add(r.bytes, std::memory_order_relaxed);
        co_return r;
    }
    Task<error_code> shutdownWrite() override { return _inner->shutdownWrite(); }
    void close() override { _inner->close(); }

private:
    StreamPtr _inner;
    std::shared_ptr<TrafficCounters> _counters;
};

class CountedPacketConn final : public PacketConn
{
public:
    CountedPacketConn(PacketConnPtr inner, std::shared_ptr<TrafficCounters> counters)
        : _inner(std::move(inner)), _counters(std::move(counters))
    {
    }

    Executor executor() override { return _inner->executor(); }
    Task<error_code> sendTo(asio::const_buffer payload, const Destination& to) override
    {
        const error_code ec = co_await _inner->sendTo(payload, to);
        if (!ec)
            _counters->up.fetch_add(payload.size(), std::memory_order_relaxed);
        co_return ec;
    }
    Task<IoResult> receiveFrom(asio::mutable_buffer buffer, Destination& from) override
    {
        IoResult r = co_await _inner->receiveFrom(buffer, from);
        _counters->down.fetch_add(r.bytes, std::memory_order_relaxed);
        co_return r;
    }
    void close() override { _inner->close(); }

private:
    PacketConnPtr _inner;
    std::shared_ptr<TrafficCounters> _counters;
};

}  // namespace

StreamPtr countTraffic(StreamPtr stream, std::shared_ptr<TrafficCounters> counters)
{
    return std::make_unique<CountedStream>(std::move(stream), std::move(counters));
}

PacketConnPtr countTraffic(PacketConnPtr conn, std::shared_ptr<TrafficCounters> counters)
{
    return std::make_unique<CountedPacketConn>(std::move(conn), std::move(counters));
}

}  // namespace tovra::engine
