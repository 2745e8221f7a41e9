// Delays of the servers: a probe through a throw-away engine instance, else a plain test.

#include "app/state/app_state.h"

#include <QHostAddress>

#include "app/links/links.h"
#include "app/model/xray_config.h"
#include "app/platform/udp_ping.h"

namespace tovra {

namespace {

constexpr int kLargeSweep = 30;
constexpr Millis kRemeasurePause{3000};
constexpr Millis kResolveLimit{4000};

}  // namespace

QCoro::Task<void> AppState::pingAll()
{
    if (_pinging)
        co_return;
    _pinging = true;
    _notify();
    auto queue = std::make_shared<std::vector<ServerPtr>>(servers());
    const bool large = queue->size() > kLargeSweep;
    std::vector<QCoro::Task<void>> workers;
    for (int i = 0; i < (large ? 8 : 4); ++i)
        workers.push_back(_pingWorker(queue, large));
    std::exception_ptr failure;
    for (auto& worker : workers) {
        try {
            co_await std::move(worker);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Reset even when a worker failed (the host could not start), so later sweeps still run.
    _pinging = false;
    _notify();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> AppState::_pingWorker(std::shared_ptr<std::vector<ServerPtr>> queue, bool large)
{
    while (!queue->empty()) {
        const ServerPtr s = queue->front();
        queue->erase(queue->begin());
        auto r = co_await measure(s);
        if (!large && r == -1) {
            co_await _clock.sleep(kRemeasurePause);
            r = co_await measure(s);
        }
        if (r)
            _pings[s->id()] = *r;
        _notify();
    }
}

QCoro::Task<std::optional<int>> AppState::measure(ServerPtr server)
{
    const bool literal = !QHostAddress(server->address).isNull();
    std::optional<QString> ip;
    if (!literal) {
        const auto found = co_await lookupWithin(_vpn.resolver(), _clock, server->address, kResolveLimit);
        if (const auto address = found ? preferIpv4(found->addresses) : std::nullopt)
            ip = address->toString();
    }
    const int probe = co_await _vpn.probe(buildProbeConfig(*server, _advanced, ip));
    if (probe >= 0) {
        _pingErrors.erase(server->id());
        co_return probe;
    }
    const auto plain = co_await _plainPing(server);
    if (probe == -1) {
        QString reason;
        if (!plain || *plain < 0) {
            reason = QStringLiteral("сайт через сервер не открылся");
            if (!ip && !literal)
                reason += QStringLiteral(", адрес ") + server->address + QStringLiteral(" не найден");
        } else {
            reason = QStringLiteral("проверка через сервер не прошла");
            if (ip)
                reason += QStringLiteral(" (") + *ip + QStringLiteral(")");
            reason += QStringLiteral(", обычный пинг %1 мс").arg(*plain);
        }
        _pingErrors[server->id()] = reason;
    }
    co_return plain;
}

QCoro::Task<std::optional<int>> AppState::_plainPing(ServerPtr server)
{
    if (server->protocol != QLatin1String("hysteria")) {
        if (server->isUdp())
            co_return std::nullopt;
        co_return co_await _vpn.ping(server->address, server->port);
    }
    const auto hop = randomHopPort(server->link, server->port);
    PingResult r =
        co_await quicPing(server->address, server->port, server->salamander(), _clock, _vpn.resolver());
    if (r.ms < 0 && hop)
        r = co_await quicPing(server->address, *hop, server->salamander(), _clock, _vpn.resolver());
    if (r.ms < 0)
        _pingErrors[server->id()] = r.error;
    else
        _pingErrors.erase(server->id());
    co_return r.ms;
}

QCoro::Task<void> AppState::_pickBest()
{
    co_await pingAll();
    ServerPtr best;
    for (const auto& s : servers()) {
        const auto it = _pings.find(s->id());
        if (it != _pings.end() && it->second >= 0 && (!best || it->second < _pings.at(best->id())))
            best = s;
    }
    if (!best)
        co_return;
    _remember(best);
    co_await _save();
    _notify();
}

QCoro::Task<std::optional<int>> AppState::tunnelDelay()
{
    if (_state != VpnState::connected)
        co_return std::nullopt;
    const qint64 start = _clock.monotonicMs();
    try {
        const auto response = co_await _vpn.fetchViaVpn(_env.brand.checkUrls.value(0), {});
        if (!response || response->status > 399)
            co_return -1;
        co_return static_cast<int>(_clock.monotonicMs() - start);
    } catch (...) {
        co_return -1;
    }
}

}  // namespace tovra
