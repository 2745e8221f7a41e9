#include "engine/engine.h"

#include <exception>

#include "engine/config/config.h"
#include "engine/instance/instance.h"
#include "engine/tun/tun_device.h"

namespace tovra::engine {

Result<std::shared_ptr<Instance>> createInstance(std::shared_ptr<const Config> config)
{
    try {
        return std::make_shared<Instance>(std::move(config));
    } catch (const std::exception& e) {
        return Result<std::shared_ptr<Instance>>::failure(e.what());
    }
}

std::string startInstance(Instance& instance)
{
    return instance.start();
}

void closeInstance(Instance& instance)
{
    instance.close();
}

void removeLeftSystemState()
{
    netstack::removeLeftSystemState();
}

TrafficTotals traffic(const Instance& instance)
{
    const TrafficCounters& counters = instance.traffic();
    return {counters.up.load(std::memory_order_relaxed), counters.down.load(std::memory_order_relaxed)};
}

Task<Result<StreamPtr>> dial(Instance& instance, std::string host, std::uint16_t port)
{
    // A dial is not a task of the instance: it holds the instance itself until it is done, so that a
    // close on another thread cannot release what it still uses.
    auto keep = instance.shared_from_this();
    Session session;
    session.destination = Destination::parse(host, port);
    co_return co_await instance.dispatcher().open(std::move(session));
}

}  // namespace tovra::engine
