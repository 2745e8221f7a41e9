#include "host/core/core.h"

#include <condition_variable>

#include "engine/config/config.h"
#include "engine/engine.h"
#include "host/core/background.h"
#include "host/core/http_via_tunnel.h"

namespace tovra::host {

namespace {

using Clock = std::chrono::steady_clock;

void closeInBackground(std::shared_ptr<engine::Instance> instance)
{
    if (instance)
        runInBackground([instance = std::move(instance)] { engine::closeInstance(*instance); });
}

std::int64_t elapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

bool isConnectivityAnswer(int status)
{
    return status == 200 || status == 204;
}

// An instance built and started from `config`, or none.
std::shared_ptr<engine::Instance> startProbeInstance(const std::string& config)
{
    auto loaded = engine::loadConfig(config);
    if (!loaded)
        return nullptr;
    auto created = engine::createInstance(std::move(loaded.value()));
    if (!created)
        return nullptr;
    auto instance = std::move(created.value());
    if (!engine::startInstance(*instance).empty()) {
        engine::closeInstance(*instance);
        return nullptr;
    }
    return instance;
}

// Closes a probe's instance on a task of its own however the probe ends.
struct CloseWhenDone
{
    std::shared_ptr<engine::Instance> instance;
    ~CloseWhenDone() { closeInBackground(std::move(instance)); }
};

}  // namespace

std::chrono::milliseconds effectiveTimeout(std::int64_t timeoutMs)
{
    return timeoutMs > 0 ? std::chrono::milliseconds(timeoutMs) : Core::kDefaultTimeout;
}

struct Core::Closing
{
    static constexpr std::chrono::seconds kWaitLimit{10};
    std::mutex lock;
    std::condition_variable done;
    int count = 0;
};

Core::Core(Endpoints endpoints) : _endpoints(std::move(endpoints)), _closing(std::make_shared<Closing>()) {}

void Core::closeTunnelInBackground(std::shared_ptr<engine::Instance> instance)
{
    if (!instance)
        return;
    {
        std::lock_guard lock(_closing->lock);
        ++_closing->count;
    }
    runInBackground([closing = _closing, instance = std::move(instance)] {
        engine::closeInstance(*instance);
        {
            std::lock_guard lock(closing->lock);
            --closing->count;
        }
        closing->done.notify_all();
    });
}

void Core::awaitClosedTunnels()
{
    std::unique_lock lock(_closing->lock);
    _closing->done.wait_for(lock, Closing::kWaitLimit, [this] { return _closing->count == 0; });
}

std::string Core::Start(const std::string& config)
{
    std::lock_guard lock(_engineLock);
    closeTunnelInBackground(std::move(_slot));
    _slot.reset();
    auto loaded = engine::loadConfig(config);
    if (!loaded)
        return "config: " + loaded.error();
    // The old instance still holds its adapter and its listening ports until its close ends.
    awaitClosedTunnels();
    auto created = engine::createInstance(std::move(loaded.value()));
    if (!created)
        return "init: " + created.error();
    auto instance = std::move(created.value());
    if (auto failure = engine::startInstance(*instance); !failure.empty()) {
        engine::closeInstance(*instance);
        return "start: " + failure;
    }
    _slot = std::move(instance);
    return {};
}

void Core::Stop()
{
    std::lock_guard lock(_engineLock);
    if (_slot) {
        closeTunnelInBackground(std::move(_slot));
        _slot.reset();
        return;
    }
    // Nothing of ours is up or closing, so whatever is left is stale (an earlier host was killed).
    std::lock_guard closing(_closing->lock);
    if (_closing->count == 0)
        engine::removeLeftSystemState();
}

void Core::StopWait()
{
    std::shared_ptr<engine::Instance> old;
    {
        std::lock_guard lock(_engineLock);
        old = std::move(_slot);
        _slot.reset();
    }
    if (old)
        engine::closeInstance(*old);
}

bool Core::IsRunning()
{
    std::lock_guard lock(_engineLock);
    return _slot != nullptr;
}

std::optional<engine::TrafficTotals> Core::TunnelTraffic()
{
    const auto instance = tunnel();
    if (!instance)
        return std::nullopt;
    return engine::traffic(*instance);
}

std::shared_ptr<engine::Instance> Core::tunnel()
{
    std::lock_guard lock(_engineLock);
    return _slot;
}

std::int64_t Core::Check(std::int64_t timeoutMs)
{
    auto instance = tunnel();
    if (!instance)
        return -1;
    auto client = httpViaTunnel(std::move(instance), effectiveTimeout(timeoutMs));
    for (const auto& text : _endpoints.checkUrls) {
        const auto url = parseHttpUrl(text);
        if (!url.url)
            continue;
        const auto start = Clock::now();
        const auto outcome = client->get(*url.url, {}, BodyMode::Skip);
        if (outcome.response && isConnectivityAnswer(outcome.response->status))
            return elapsedMs(start);
    }
    return -1;
}

std::int64_t Core::Probe(const std::string& config, std::int64_t timeoutMs)
{
    CloseWhenDone probe{startProbeInstance(config)};
    if (!probe.instance)
        return -2;
    auto client = httpViaTunnel(probe.instance, effectiveTimeout(timeoutMs));
    const auto measure = [&](const HttpUrl& url) -> std::optional<std::int64_t> {
        const auto start = Clock::now();
        const auto outcome = client->get(url, {}, BodyMode::Discard);
        if (outcome.response && isConnectivityAnswer(outcome.response->status))
            return elapsedMs(start);
        return std::nullopt;
    };
    // Measured twice so that the second figure can leave out the set-up through the server.
    for (auto it = _endpoints.checkUrls.rbegin(); it != _endpoints.checkUrls.rend(); ++it) {
        const auto url = parseHttpUrl(*it);
        if (!url.url)
            continue;
        if (const auto first = measure(*url.url)) {
            const auto second = measure(*url.url);
            return second ? *second : *first;
        }
    }
    return -1;
}

FetchOutcome Core::Fetch(const std::string& url, const std::string& headers, std::int64_t timeoutMs)
{
    auto instance = tunnel();
    if (!instance)
        return {false, {}, kNotRunning};
    const auto parsed = parseHttpUrl(url);
    if (!parsed.url)
        return {false, {}, parsed.error};

    HeaderList request;
    for (const auto& [rawName, value] : decodeHeaderObject(headers)) {
        auto name = canonicalHeaderName(rawName);
        if (!validHeaderName(name))
            return {false, {}, "invalid header field name \"" + rawName + "\""};
        if (!validHeaderValue(value))
            return {false, {}, "invalid header field value for \"" + name + "\""};
        // The client frames the request itself.
        if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer")
            continue;
        std::erase_if(request, [&](const auto& h) { return h.first == name; });
        request.emplace_back(std::move(name), value);
    }

    auto client = httpViaTunnel(std::move(instance), effectiveTimeout(timeoutMs));
    auto outcome = client->get(*parsed.url, request, BodyMode::Keep, kFetchBodyLimit);
    if (!outcome.response)
        return {false, {}, outcome.error};
    auto& response = *outcome.response;
    return {true, encodeFetchResult(response.status, response.headers, std::move(response.body)), {}};
}

}  // namespace tovra::host
