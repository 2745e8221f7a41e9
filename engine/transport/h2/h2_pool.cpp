#include "engine/transport/h2/h2_pool.h"

#include <algorithm>
#include <random>

#include "engine/crypto/digest.h"

namespace tovra::engine {

int IntRange::pick() const
{
    if (to <= from)
        return from;
    std::uint32_t r = 0;
    crypto::randomBytes({reinterpret_cast<std::uint8_t*>(&r), sizeof r});
    return from + static_cast<int>(r % static_cast<std::uint32_t>(to - from + 1));
}

struct H2Pool::Entry
{
    std::shared_ptr<H2Connection> connection;
    std::chrono::steady_clock::time_point born = std::chrono::steady_clock::now();
    int maxConcurrency = 0;
    int maxReuse = 0;
    int maxRequests = 0;
    int maxAgeSecs = 0;
    int sessions = 0;
    int uses = 0;
    int requests = 0;

    // Takes new sessions (ignoring how many run now).
    bool reusable() const
    {
        return connection->usable() && (maxReuse == 0 || uses < maxReuse) &&
               (maxRequests == 0 || requests < maxRequests) &&
               (maxAgeSecs == 0 ||
                std::chrono::steady_clock::now() - born < std::chrono::seconds(maxAgeSecs));
    }
    bool hasRoom() const { return maxConcurrency == 0 || sessions < maxConcurrency; }
};

struct H2Pool::Shared
{
    H2Settings settings;
    H2PoolLimits limits;
    TaskGroup& tasks;
    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;
    int maxConnections = 0;

    Shared(H2Settings s, H2PoolLimits l, TaskGroup& t)
        : settings(s), limits(l), tasks(t), maxConnections(l.maxConnections.pick())
    {
    }

    // The connection for a new session, or null when a new one is due. Call with the mutex held.
    std::shared_ptr<Entry> pick()
    {
        std::erase_if(entries, [](const auto& e) {
            if (!e->reusable() && e->sessions == 0)
                e->connection->closeWhenIdle();
            return !e->reusable();
        });
        std::vector<std::shared_ptr<Entry>> open;
        for (const auto& e : entries)
            if (maxConnections > 0 || e->hasRoom())
                open.push_back(e);
        if (open.empty() || (maxConnections > 0 && static_cast<int>(entries.size()) < maxConnections))
            return nullptr;
        IntRange any{0, static_cast<int>(open.size()) - 1};
        return open[static_cast<std::size_t>(any.pick())];
    }

    void take(Entry& e)
    {
        ++e.sessions;
        ++e.uses;
    }
};

H2Pool::Lease::Lease(std::shared_ptr<Shared> shared, std::shared_ptr<Entry> entry)
    : _shared(std::move(shared)), _entry(std::move(entry))
{
}

H2Pool::Lease::~Lease()
{
    if (!_entry)
        return;
    std::lock_guard lock(_shared->mutex);
    if (--_entry->sessions == 0 && !_entry->reusable())
        _entry->connection->closeWhenIdle();
}

Task<Result<std::unique_ptr<H2Stream>>> H2Pool::Lease::open(H2Request request)
{
    {
        std::lock_guard lock(_shared->mutex);
        ++_entry->requests;
    }
    co_return co_await _entry->connection->open(std::move(request));
}

H2Pool::H2Pool(H2Settings settings, H2PoolLimits limits, TaskGroup& tasks)
    : _shared(std::make_shared<Shared>(settings, limits, tasks))
{
}

H2Pool::~H2Pool()
{
    std::lock_guard lock(_shared->mutex);
    for (const auto& e : _shared->entries)
        e->connection->close();
    _shared->entries.clear();
}

Task<Result<std::unique_ptr<H2Pool::Lease>>> H2Pool::acquire(Connect connect)
{
    using R = Result<std::unique_ptr<Lease>>;
    {
        std::lock_guard lock(_shared->mutex);
        if (auto e = _shared->pick()) {
            _shared->take(*e);
            co_return std::make_unique<Lease>(_shared, e);
        }
    }
    auto lower = co_await connect();
    if (!lower)
        co_return R::failure(lower.error());
    auto started = co_await H2Connection::start(std::move(lower.value()), _shared->settings, _shared->tasks);
    if (!started)
        co_return R::failure(started.error());
    auto e = std::make_shared<Entry>();
    e->connection = std::move(started.value());
    const H2PoolLimits& l = _shared->limits;
    e->maxConcurrency = l.maxConcurrency.pick();
    e->maxReuse = l.maxReuseTimes.pick();
    e->maxRequests = l.maxRequestTimes.pick();
    e->maxAgeSecs = l.maxReusableSecs.pick();
    std::lock_guard lock(_shared->mutex);
    _shared->entries.push_back(e);
    _shared->take(*e);
    co_return std::make_unique<Lease>(_shared, e);
}

}  // namespace tovra::engine
