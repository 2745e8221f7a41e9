#include "engine/outbound/hysteria_client.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/this_coro.hpp>

#include "engine/common/resolver.h"
#include "engine/common/result.h"
#include "engine/quic/http3_request.h"

namespace tovra::engine::hysteria {
namespace {

constexpr int kAuthOk = 233;
constexpr std::size_t kInboxLimit = 256;

}  // namespace

std::uint32_t UdpSessions::add(std::shared_ptr<Inbox> inbox)
{
    std::lock_guard lock(_mutex);
    const std::uint32_t session = _next++;
    _inboxes[session] = inbox;
    return session;
}

void UdpSessions::remove(std::uint32_t session)
{
    std::lock_guard lock(_mutex);
    _inboxes.erase(session);
}

void UdpSessions::deliver(std::span<const std::uint8_t> datagram)
{
    const auto message = parseUdpMessage(datagram);
    if (!message)
        return;
    std::shared_ptr<Inbox> inbox;
    {
        std::lock_guard lock(_mutex);
        if (const auto it = _inboxes.find(message->session); it != _inboxes.end())
            inbox = it->second.lock();
    }
    if (!inbox)
        return;
    std::lock_guard lock(inbox->mutex);
    auto whole = inbox->reassembler.add(*message);
    if (!whole || inbox->replies.size() >= kInboxLimit)
        return;
    inbox->replies.push_back({message->address, std::move(*whole)});
    inbox->wakeup.notify();
}

void UdpSessions::wakeAll()
{
    std::lock_guard lock(_mutex);
    for (const auto& [session, weak] : _inboxes)
        if (const auto inbox = weak.lock())
            inbox->wakeup.notify();
}

HysteriaClient::HysteriaClient(std::shared_ptr<const Settings> settings, TaskGroup& tasks)
    : _settings(std::move(settings)), _tasks(tasks)
{
}

HysteriaClient::~HysteriaClient()
{
    if (_current)
        _current->connection->close();
}

Task<Result<std::shared_ptr<Link>>> HysteriaClient::link()
{
    using Made = std::shared_ptr<Link>;
    const Executor executor = co_await asio::this_coro::executor;
    for (;;) {
        quic::Wakeup wakeup(executor);
        std::uint64_t attempts = 0;
        {
            std::lock_guard lock(_mutex);
            if (_current && _current->connection->alive())
                co_return _current;
            if (!_connecting) {
                _connecting = true;
                break;
            }
            attempts = _attempts;
            _waiters.push_back(wakeup);
        }
        co_await wakeup.wait();
        std::lock_guard lock(_mutex);
        // The attempt we waited for failed: its reason is ours too.
        if (_attempts != attempts && !_current)
            co_return Result<Made>::failure(_lastError);
    }
    auto made = co_await establish();
    std::lock_guard lock(_mutex);
    _connecting = false;
    ++_attempts;
    _current = made ? made.value() : nullptr;
    _lastError = made ? std::string() : made.error();
    for (const auto& waiter : _waiters)
        waiter.notify();
    _waiters.clear();
    co_return made;
}

Task<Result<std::shared_ptr<Link>>> HysteriaClient::establish()
{
    using Made = std::shared_ptr<Link>;
    const Settings& s = *_settings;
    asio::ip::address ip = s.server.ip;
    if (s.server.isDomain()) {
        auto addresses = co_await defaultResolver().resolve(s.server.domain, IpFamilies::both);
        if (!addresses || addresses.value().empty())
            co_return Result<Made>::failure("hysteria: cannot resolve " + s.server.domain);
        ip = addresses.value().front();
    }
    const Executor executor = co_await asio::this_coro::executor;
    std::optional<quic::Salamander> salamander;
    if (s.salamander)
        salamander.emplace(*s.salamander);
    auto path = quic::UdpPath::open(executor, ip, s.server.port, s.hops, std::move(salamander));
    if (!path)
        co_return Result<Made>::failure(path.error());
    quic::QuicOptions options{s.tls, s.server.host(), s.quic};
    auto connected =
        co_await quic::QuicConnection::connect(std::move(path.value()), std::move(options), _tasks);
    if (!connected)
        co_return Result<Made>::failure("hysteria: " + connected.error());
    auto link = std::make_shared<Link>();
    link->connection = connected.value();

    std::vector<std::pair<std::string, std::string>> fields = {{":method", "POST"},
                                                               {":scheme", "https"},
                                                               {":authority", "hysteria"},
                                                               {":path", "/auth"},
                                                               {"hysteria-auth", s.auth},
                                                               {"hysteria-cc-rx", std::to_string(s.down)},
                                                               {"hysteria-padding", padding(256, 2048)}};
    auto answer = co_await quic::http3Request(link->connection, std::move(fields), s.quic.handshakeTimeout);
    if (!answer || answer.value().status != kAuthOk) {
        link->connection->close();
        co_return Result<Made>::failure(answer ? "hysteria: authentication refused (HTTP " +
                                                     std::to_string(answer.value().status) + ")"
                                               : "hysteria: " + answer.error());
    }
    const auto& headers = answer.value().headers;
    const auto header = [&](const std::string& name) {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    };
    link->udp = header("hysteria-udp") == "true";
    // The server's receive rate caps ours; "auto" (or nothing) leaves the pace to congestion control.
    std::uint64_t rate = s.up;
    const std::string serverRx = header("hysteria-cc-rx");
    if (rate > 0 && serverRx != "auto") {
        std::uint64_t limit = 0;
        std::from_chars(serverRx.data(), serverRx.data() + serverRx.size(), limit);
        if (limit > 0)
            rate = std::min(rate, limit);
    }
    if (serverRx == "auto")
        rate = 0;
    link->connection->setFixedSendRate(rate);
    link->connection->setDatagramHandler(
        [sessions = link->sessions](std::span<const std::uint8_t> datagram) { sessions->deliver(datagram); });
    link->connection->setClosedHandler([sessions = link->sessions] { sessions->wakeAll(); });
    co_return link;
}

}  // namespace tovra::engine::hysteria
