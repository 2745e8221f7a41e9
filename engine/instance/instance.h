#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/dispatcher.h"
#include "engine/common/task_group.h"
#include "engine/common/traffic.h"
#include "engine/config/config.h"
#include "engine/dns/dns_client.h"
#include "engine/log/logger.h"
#include "engine/router/router.h"
#include "engine/transport/dialer.h"

namespace tovra::engine {

// Inbounds, outbounds, DNS and routing built from one configuration. Building may throw
// std::runtime_error (a builder's failure); createInstance turns that into an error value.
class Instance : public std::enable_shared_from_this<Instance>
{
public:
    explicit Instance(std::shared_ptr<const Config> config);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Starts every inbound; empty on success.
    std::string start();
    // Stops the inbounds, ends all work in flight and waits for it. Safe to call twice.
    void close();

    Dispatcher& dispatcher();
    Resolver& dns() { return *_dns; }
    Logger& log() { return _log; }
    TaskGroup& tasks() { return _tasks; }
    const Config& config() const { return *_config; }
    // What went through the outbounds other than "freedom" and "blackhole" since the instance was made.
    const TrafficCounters& traffic() const { return *_traffic; }

private:
    class InstanceDispatcher;

    std::shared_ptr<const Config> _config;
    Logger _log;
    TaskGroup _tasks;
    std::unique_ptr<DnsClient> _dns;
    std::unique_ptr<InstanceDispatcher> _dispatcher;
    std::vector<std::unique_ptr<Dialer>> _dialers;
    std::vector<std::unique_ptr<OutboundEnv>> _outboundEnvs;
    std::vector<OutboundPtr> _outbounds;
    std::vector<bool> _counted;  // per outbound: its traffic goes to _traffic
    std::shared_ptr<TrafficCounters> _traffic = std::make_shared<TrafficCounters>();
    std::unique_ptr<Router> _router;
    std::vector<std::unique_ptr<InboundEnv>> _inboundEnvs;
    std::vector<InboundPtr> _inbounds;
    std::mutex _stateMutex;
    bool _closed = false;
};

}  // namespace tovra::engine
