#pragma once

// The engine slot (at most one running instance, the tunnel) and the operations on it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "host/core/endpoints.h"

namespace tovra::engine {
class Instance;
}

namespace tovra::host {

struct FetchOutcome
{
    bool ok = false;
    std::string result;  // the response as JSON text, when ok
    std::string error;
};

// The failure of a request that needs the tunnel while none runs.
inline constexpr const char* kNotRunning = "VPN не запущен";

class Core
{
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{8000};
    static constexpr std::size_t kFetchBodyLimit = 4 << 20;  // 4 MiB

    explicit Core(Endpoints endpoints);

    // Replaces the tunnel with a new instance. Empty on success, else "config: …", "init: …" or "start: …";
    // on failure no tunnel runs, even if one ran before.
    std::string Start(const std::string& config);
    // Empties the slot at once; the old instance closes in the background. With nothing running or
    // closing, removes the system state a killed earlier host left.
    void Stop();
    // Empties the slot and waits until the old instance has closed.
    void StopWait();
    bool IsRunning();
    // None while no tunnel runs.
    std::optional<engine::TrafficTotals> TunnelTraffic();

    // Milliseconds to the first connectivity-check URL that answers 200 or 204 through the tunnel; -1 if
    // none.
    std::int64_t Check(std::int64_t timeoutMs);
    // Latency through a throw-away instance of `config`: -2 if it cannot be loaded or started, -1 if no
    // check URL answers.
    std::int64_t Probe(const std::string& config, std::int64_t timeoutMs);
    // GET through the tunnel; the result is {"body", "headers", "status"} as JSON text.
    FetchOutcome Fetch(const std::string& url, const std::string& headers, std::int64_t timeoutMs);

private:
    struct Closing;
    std::shared_ptr<engine::Instance> tunnel();
    void closeTunnelInBackground(std::shared_ptr<engine::Instance> instance);
    void awaitClosedTunnels();

    Endpoints _endpoints;
    std::mutex _engineLock;
    std::shared_ptr<engine::Instance> _slot;
    // Tunnels still closing in the background. A new TUN adapter takes the old one's name, which the
    // system frees only when the old instance has closed, so a start that makes one waits for them.
    std::shared_ptr<Closing> _closing;
};

// Absent, zero or negative timeouts fall back to the default.
std::chrono::milliseconds effectiveTimeout(std::int64_t timeoutMs);

}  // namespace tovra::host
