// "mux": the outbound's connections carry many sessions each. "concurrency" sessions share one
// underlying connection (negative: TCP goes around the mux); UDP goes with TCP by default, through
// pools of its own with "xudpConcurrency" above 0, around the mux below 0; "xudpProxyUDP443" says
// whether UDP to port 443 (QUIC) is refused (so that browsers fall back to TCP), carried, or sent around.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/adapter/registry.h"
#include "engine/mux/mux_pool.h"
#include "engine/mux/mux_stream.h"

namespace tovra::engine::mux {

namespace {

enum class Udp443 {
    reject,
    allow,
    skip,
};

struct Options
{
    int concurrency = 8;      // negative: TCP not through the mux
    int xudpConcurrency = 0;  // 0: as TCP; negative: UDP not through the mux
    Udp443 udp443 = Udp443::reject;
};

// An underlying connection without sessions for this long is closed.
constexpr std::chrono::seconds kIdle(16);

class MuxOutbound final : public Outbound
{
public:
    MuxOutbound(OutboundPtr inner, const Options& options, OutboundEnv& env)
        : _inner(std::move(inner)), _tasks(env.tasks)
    {
        if (options.concurrency > 0)
            _tcp = std::make_shared<Pool>(options.concurrency, kIdle);
        if (options.xudpConcurrency > 0)
            _udp = std::make_shared<Pool>(options.xudpConcurrency, kIdle);
        else if (options.xudpConcurrency == 0)
            _udp = _tcp;
        _udp443 = options.udp443;
    }

    Task<Result<StreamPtr>> dial(Destination destination) override
    {
        if (!_tcp) {
            auto direct = co_await _inner->dial(std::move(destination));
            co_return direct;
        }
        auto opened = co_await openSessionStream(_tcp, *_inner, _tasks, std::move(destination));
        co_return opened;
    }

    Task<Result<PacketConnPtr>> dialPacket(Destination destination) override
    {
        if (destination.port == 443 && _udp443 == Udp443::reject)
            co_return Result<PacketConnPtr>::failure("mux: UDP to port 443 is refused (xudpProxyUDP443)");
        if (!_udp || (destination.port == 443 && _udp443 == Udp443::skip)) {
            auto direct = co_await _inner->dialPacket(std::move(destination));
            co_return direct;
        }
        auto opened = co_await openSessionPacketConn(_udp, *_inner, _tasks, std::move(destination));
        co_return opened;
    }

private:
    OutboundPtr _inner;
    TaskGroup& _tasks;
    std::shared_ptr<Pool> _tcp;
    std::shared_ptr<Pool> _udp;
    Udp443 _udp443 = Udp443::reject;
};

MuxBuilder muxFactory(const JsonNode& mux)
{
    Options options;
    options.concurrency = static_cast<int>(mux.integer("concurrency", 8, -1, 1024));
    if (options.concurrency == 0)
        options.concurrency = 8;
    options.xudpConcurrency = static_cast<int>(mux.integer("xudpConcurrency", 0, -1, 1024));
    const std::string udp443 = mux.choice("xudpProxyUDP443", "reject", {"reject", "allow", "skip"});
    options.udp443 = udp443 == "allow" ? Udp443::allow : udp443 == "skip" ? Udp443::skip : Udp443::reject;
    return [options](OutboundPtr inner, OutboundEnv& env) -> OutboundPtr {
        return std::make_unique<MuxOutbound>(std::move(inner), options, env);
    };
}

const bool registered = registerMux(muxFactory);

}  // namespace
}  // namespace tovra::engine::mux
