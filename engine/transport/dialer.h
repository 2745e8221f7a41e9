#pragma once

#include <memory>
#include <vector>

#include "engine/adapter/transport.h"

namespace tovra::engine {

class Outbound;
class Resolver;
class TaskGroup;

// An outbound's way to its server, built from its "streamSettings": the raw connection (TCP, or through
// the "dialerProxy" outbound), the TCP masks, the security layer and the transport on top.
class Dialer final : public TransportLower
{
public:
    Dialer(std::unique_ptr<Transport> transport, std::unique_ptr<Security> security,
           std::vector<std::unique_ptr<StreamMask>> masks, Resolver& serverResolver, TaskGroup& tasks);

    // The outbound named by "dialerProxy"; set once all outbounds exist.
    void setVia(Outbound* via) { _via = via; }

    // The full stack: what a proxy outbound writes its protocol into.
    Task<Result<StreamPtr>> dial(const Destination& server);

    Task<Result<StreamPtr>> connect(const Destination& server) override;
    Task<Result<StreamPtr>> secure(StreamPtr raw, const Destination& server) override;

private:
    std::unique_ptr<Transport> _transport;  // null: the secured stream itself ("tcp" without a header)
    std::unique_ptr<Security> _security;
    std::vector<std::unique_ptr<StreamMask>> _masks;
    Resolver& _serverResolver;
    TaskGroup& _tasks;
    Outbound* _via = nullptr;
};

}  // namespace tovra::engine
