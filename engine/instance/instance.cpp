#include "engine/instance/instance.h"

#include <map>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "engine/instance/sniffer.h"
#include "engine/transport/relay.h"

namespace tovra::engine {

class Instance::InstanceDispatcher final : public Dispatcher
{
public:
    explicit InstanceDispatcher(Instance& instance) : _i(instance) {}

    Task<void> relay(Session session, StreamPtr inbound) override
    {
        auto executor = co_await asio::this_coro::executor;
        StreamPtr outbound;
        auto hook = _i._tasks.onClose(executor, [&] {
            inbound->close();
            if (outbound)
                outbound->close();
        });
        SniffedPrefix prefix;
        if (session.sniffing && session.sniffing->enabled)
            prefix = co_await sniff(*inbound, session);
        auto opened = co_await open(session);
        if (!opened) {
            inbound->close();
            co_return;
        }
        outbound = std::move(opened.value());
        if (prefix.size > 0) {
            IoResult w = co_await outbound->writeAll(asio::buffer(prefix.data.get(), prefix.size));
            if (w.ec) {
                inbound->close();
                outbound->close();
                co_return;
            }
        }
        co_await relayStreams(*inbound, *outbound);
    }

    Task<Result<StreamPtr>> open(Session session) override
    {
        std::size_t index = co_await _i._router->route(session);
        Destination target = session.destination;
        if (session.sniffing && session.sniffing->routeOnly && session.original)
            target = *session.original;
        const std::string& tag = _i._config->outbounds[index].tag;
        auto stream = co_await _i._outbounds[index]->dial(target);
        if (!stream) {
            _i._log.warning("tcp " + target.text() + " via " + tag + ": " + stream.error());
            co_return stream;
        }
        _i._log.debug("tcp " + target.text() + " via " + tag);
        if (!_i._counted[index])
            co_return stream;
        co_return countTraffic(std::move(stream.value()), _i._traffic);
    }

    Task<Result<PacketConnPtr>> openPacket(Session session) override
    {
        session.destination.network = Network::udp;
        std::size_t index = co_await _i._router->route(session);
        const std::string& tag = _i._config->outbounds[index].tag;
        auto conn = co_await _i._outbounds[index]->dialPacket(session.destination);
        if (!conn) {
            _i._log.warning("udp " + session.destination.text() + " via " + tag + ": " + conn.error());
            co_return conn;
        }
        _i._log.debug("udp " + session.destination.text() + " via " + tag);
        if (!_i._counted[index])
            co_return conn;
        co_return countTraffic(std::move(conn.value()), _i._traffic);
    }

private:
    Instance& _i;
};

Instance::Instance(std::shared_ptr<const Config> config)
    : _config(std::move(config)), _log(_config->log.level, _config->log.errorFile)
{
    if (!_log.openError().empty())
        throw std::runtime_error(_log.openError());
    _dispatcher = std::make_unique<InstanceDispatcher>(*this);
    _dns = std::make_unique<DnsClient>(_config->dns, _dispatcher.get(), _tasks, _log);

    std::map<std::string, std::size_t> byTag;
    for (const OutboundConfig& c : _config->outbounds) {
        TransportEnv transportEnv{_log, _tasks};
        std::vector<std::unique_ptr<StreamMask>> masks;
        for (const auto& mask : c.stream.masks)
            masks.push_back(mask(transportEnv));
        _dialers.push_back(
            std::make_unique<Dialer>(c.stream.transport ? c.stream.transport(transportEnv) : nullptr,
                                     c.stream.securityLayer ? c.stream.securityLayer(transportEnv) : nullptr,
                                     std::move(masks), defaultResolver(), _tasks));
        _outboundEnvs.push_back(
            std::make_unique<OutboundEnv>(OutboundEnv{c.tag, *_dialers.back(), *_dns, _log, _tasks}));
        OutboundPtr outbound = c.build(*_outboundEnvs.back());
        if (c.mux)
            outbound = c.mux(std::move(outbound), *_outboundEnvs.back());
        if (!c.tag.empty())
            byTag.emplace(c.tag, _outbounds.size());
        _outbounds.push_back(std::move(outbound));
        _counted.push_back(c.protocol != "freedom" && c.protocol != "blackhole");
    }
    for (std::size_t i = 0; i < _config->outbounds.size(); ++i)
        if (const auto& via = _config->outbounds[i].stream.dialerProxy; !via.empty())
            _dialers[i]->setVia(_outbounds[byTag.at(via)].get());

    std::vector<std::size_t> ruleOutbound;
    for (const RoutingRule& rule : _config->routing.rules)
        ruleOutbound.push_back(byTag.at(rule.outboundTag));
    _router = std::make_unique<Router>(_config->routing, std::move(ruleOutbound), *_dns);

    for (const InboundConfig& c : _config->inbounds) {
        _inboundEnvs.push_back(
            std::make_unique<InboundEnv>(InboundEnv{c.tag, *_dispatcher, _tasks, _log, c.sniffing, *_dns}));
        _inbounds.push_back(c.build(*_inboundEnvs.back()));
    }
}

Dispatcher& Instance::dispatcher()
{
    return *_dispatcher;
}

Instance::~Instance()
{
    close();
}

std::string Instance::start()
{
    for (std::size_t i = 0; i < _inbounds.size(); ++i) {
        std::string error = _inbounds[i]->start();
        if (!error.empty()) {
            const auto& tag = _config->inbounds[i].tag;
            return "inbound " + (tag.empty() ? std::to_string(i) : "\"" + tag + "\"") + ": " + error;
        }
    }
    return {};
}

void Instance::close()
{
    {
        std::lock_guard lock(_stateMutex);
        if (_closed)
            return;
        _closed = true;
    }
    for (auto& inbound : _inbounds)
        inbound->close();
    _tasks.close();
}

}  // namespace tovra::engine
