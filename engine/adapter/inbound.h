#pragma once

#include <memory>
#include <string>

namespace tovra::engine {

class Dispatcher;
class Logger;
class Resolver;
class TaskGroup;
struct SniffingConfig;

// One inbound of an instance: accepts connections and hands each to the dispatcher.
class Inbound
{
public:
    virtual ~Inbound() = default;
    // Binds (or opens the adapter) and begins accepting on tasks of the instance's TaskGroup.
    // Empty on success, else what failed.
    virtual std::string start() = 0;
    // Stops accepting. Connections in flight end when the instance's TaskGroup closes.
    virtual void close() = 0;
};

using InboundPtr = std::unique_ptr<Inbound>;

struct InboundEnv
{
    std::string tag;
    Dispatcher& dispatcher;
    TaskGroup& tasks;
    Logger& log;
    const SniffingConfig& sniffing;
    Resolver& dns;  // the instance's DNS (the TUN inbound answers programs' queries with it)
};

}  // namespace tovra::engine
