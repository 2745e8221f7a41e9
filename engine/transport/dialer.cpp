#include "engine/transport/dialer.h"

#include "engine/adapter/outbound.h"
#include "engine/transport/tcp_stream.h"

namespace tovra::engine {

Dialer::Dialer(std::unique_ptr<Transport> transport, std::unique_ptr<Security> security,
               std::vector<std::unique_ptr<StreamMask>> masks, Resolver& serverResolver, TaskGroup& tasks)
    : _transport(std::move(transport)), _security(std::move(security)), _masks(std::move(masks)),
      _serverResolver(serverResolver), _tasks(tasks)
{
}

Task<Result<StreamPtr>> Dialer::dial(const Destination& server)
{
    if (_transport)
        co_return co_await _transport->dial(server, *this);
    co_return co_await connectSecured(server);
}

Task<Result<StreamPtr>> Dialer::connect(const Destination& server)
{
    // (No co_await inside ?: — g++ 12 miscompiles it.)
    Result<StreamPtr> raw = Result<StreamPtr>::failure("");
    if (_via)
        raw = co_await _via->dial(server);
    else
        raw = co_await connectTcp(server, _serverResolver, _tasks);
    if (!raw)
        co_return raw;
    StreamPtr stream = std::move(raw.value());
    for (auto& mask : _masks)
        stream = mask->wrap(std::move(stream));
    co_return stream;
}

Task<Result<StreamPtr>> Dialer::secure(StreamPtr raw, const Destination& server)
{
    if (!_security)
        co_return raw;
    co_return co_await _security->secure(std::move(raw), server);
}

}  // namespace tovra::engine
