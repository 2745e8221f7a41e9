#pragma once

// HTTP/2 connections to one server, shared by the sessions of a transport. A connection is reused until
// one of its limits is reached (sessions at a time, sessions in all, requests in all, age), or it got a
// GOAWAY or failed; then new sessions get a new connection and the old one ends once its requests do.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/transport/h2/h2_connection.h"

namespace tovra::engine {

// A limit given as "from-to": each connection picks a value in it. Zero means no limit.
struct IntRange
{
    int from = 0;
    int to = 0;
    int pick() const;
    bool isZero() const { return from == 0 && to == 0; }
};

struct H2PoolLimits
{
    IntRange maxConcurrency;   // sessions at a time on one connection
    IntRange maxConnections;   // connections open at a time (sessions are spread over them)
    IntRange maxReuseTimes;    // sessions in all on one connection
    IntRange maxRequestTimes;  // requests in all on one connection
    IntRange maxReusableSecs;  // age after which a connection takes no new sessions
};

class H2Pool
{
    struct Entry;
    struct Shared;

public:
    // One session's hold on a connection: its requests go there; the last lease of a retired
    // connection lets it end.
    class Lease
    {
    public:
        Lease(std::shared_ptr<Shared> shared, std::shared_ptr<Entry> entry);
        ~Lease();
        Lease(Lease&&) = default;
        Task<Result<std::unique_ptr<H2Stream>>> open(H2Request request);

    private:
        std::shared_ptr<Shared> _shared;
        std::shared_ptr<Entry> _entry;
    };

    // Opens the stream below a new connection.
    using Connect = std::function<Task<Result<StreamPtr>>()>;

    H2Pool(H2Settings settings, H2PoolLimits limits, TaskGroup& tasks);
    ~H2Pool();
    H2Pool(const H2Pool&) = delete;
    H2Pool& operator=(const H2Pool&) = delete;

    Task<Result<std::unique_ptr<Lease>>> acquire(Connect connect);

private:
    std::shared_ptr<Shared> _shared;
};

}  // namespace tovra::engine
