// The "tun" inbound. TCP: the system stack reflects every connection onto a listening socket on the
// adapter's own address, whose accepts are relayed by the dispatcher to the destination the NAT table
// remembers. UDP: datagrams are read from the packets and each flow (program end, destination) gets a
// packet path of its own; queries to the adapter's DNS addresses are answered by the instance's DNS.
// With DNS leak blocking, a query to any other resolver (the home router's, say) is answered the same
// way, or sent to the adapter's first DNS address: sent on, it would leave by whatever rule matches
// the resolver's address, "direct" for a private one.

#include "engine/inbound/tun.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/adapter/dispatcher.h"
#include "engine/adapter/registry.h"
#include "engine/common/listener.h"
#include "engine/common/task_group.h"
#include "engine/config/config.h"
#include "engine/dns/message.h"
#include "engine/engine.h"
#include "engine/log/logger.h"
#include "engine/sniff/sniff.h"
#include "engine/transport/tcp_stream.h"
#include "engine/tun/process_lookup.h"
#include "engine/tun/system_stack.h"

namespace tovra::engine {

namespace {

using namespace std::chrono_literals;
using netstack::Flow;
using netstack::IpAddress;
using netstack::IpEndpoint;
using tcp = asio::ip::tcp;

constexpr auto kUdpIdle = 60s;
// A flow the router refused (a "block" rule, a failed outbound) answers its datagrams with ICMP "port
// unreachable" for this long instead of asking again for each one (QUIC sends many).
constexpr auto kRefusalHold = 30s;
constexpr std::size_t kUdpQueue = 256;  // datagrams waiting for a flow's path to open; more are dropped
constexpr std::size_t kMaxDatagram = 65535;
constexpr std::uint32_t kDnsTtl = 60;

Destination toDestination(const IpEndpoint& e, Network network)
{
    return Destination::fromIp(e.address.toAsio(), e.port, network);
}

// One UDP flow. All but `queue`'s hand-over runs on `loop`.
struct UdpFlow
{
    UdpFlow(Flow k, IpEndpoint t, Executor l) : key(k), target(t), loop(l), wake(l) {}

    void closeNow()
    {
        closed = true;
        if (conn) {
            conn->close();
        }
        wake.cancel();
    }

    const Flow key;
    // Where the datagrams go: the key's destination, unless a DNS query is taken over.
    const IpEndpoint target;
    Executor loop;
    asio::steady_timer wake;
    std::deque<std::vector<std::uint8_t>> queue;
    PacketConnPtr conn;
    std::chrono::steady_clock::time_point lastUse = std::chrono::steady_clock::now();
    bool closed = false;
    bool refused = false;
};

class TunInbound final : public Inbound
{
public:
    TunInbound(netstack::TunSettings settings, InboundEnv& env) : _settings(std::move(settings)), _env(env) {}
    ~TunInbound() override { close(); }

    std::string start() override
    {
        auto opened = netstack::openTunDevice(_settings);
        if (!opened.device) {
            return opened.error;
        }
        _device = std::move(opened.device);
        const netstack::StackAddresses addresses{
            _settings.gateway4.address, netstack::peerAddress(_settings.gateway4), _settings.gateway6.address,
            netstack::peerAddress(_settings.gateway6)};
        _stack = std::make_unique<netstack::SystemStack>(
            *_device, addresses,
            [this](const IpEndpoint& s, const IpEndpoint& d, std::span<const std::uint8_t> p) {
                onDatagram(s, d, p);
            });

        _acceptExecutor = ioContext().get_executor();
        const std::uint16_t port4 = listen(_acceptor4, addresses.adapter4);
        if (port4 == 0) {
            return "tun: cannot listen on " + _settings.gateway4.address.toAsio().to_string();
        }
        const std::uint16_t port6 = listen(_acceptor6, addresses.adapter6);  // 0 where IPv6 is off
        _stack->setListenPorts(port4, port6);
        _env.tasks.spawn(_acceptExecutor, acceptLoop(*_acceptor4));
        if (port6 != 0) {
            _env.tasks.spawn(_acceptExecutor, acceptLoop(*_acceptor6));
        }
        _packets = std::thread([this] { _stack->run(); });
        return {};
    }

    void close() override
    {
        if (!_device) {
            return;
        }
        _device->stop();
        if (_packets.joinable()) {
            _packets.join();
        }
        // The acceptors and flows close with the instance's tasks; their late replies are dropped.
        _device->close();
    }

private:
    bool isAdapterDns(const IpEndpoint& e) const
    {
        return e.port == 53 &&
               std::find(_settings.dns.begin(), _settings.dns.end(), e.address) != _settings.dns.end();
    }

    // Where traffic for `destination` is sent: a query to a resolver other than the adapter's goes to
    // the adapter's first DNS address of its family (else its first) under DNS leak blocking; none
    // when it has no DNS address to go to.
    std::optional<IpEndpoint> targetOf(const IpEndpoint& destination) const
    {
        if (destination.port != 53 || !_settings.blockDnsLeak || isAdapterDns(destination)) {
            return destination;
        }
        if (_settings.dns.empty()) {
            return std::nullopt;
        }
        const auto sameFamily = std::find_if(_settings.dns.begin(), _settings.dns.end(), [&](const auto& a) {
            return a.version == destination.address.version;
        });
        return IpEndpoint{sameFamily != _settings.dns.end() ? *sameFamily : _settings.dns.front(), 53};
    }

    std::uint16_t listen(std::optional<tcp::acceptor>& acceptor, const IpAddress& address)
    {
        acceptor.emplace(_acceptExecutor);
        if (listenOn(*acceptor, tcp::endpoint(address.toAsio(), 0))) {
            acceptor.reset();
            return 0;
        }
        return acceptor->local_endpoint().port();
    }

    Task<void> acceptLoop(tcp::acceptor& acceptor)
    {
        auto hook = _env.tasks.onClose(_acceptExecutor, [&acceptor] {
            error_code ignored;
            acceptor.close(ignored);
        });
        for (;;) {
            // Each connection is served on the next I/O loop, from here to its close.
            tcp::socket socket(ioLoop());
            error_code ec;
            co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
                co_return;
            }
            if (ec) {
                continue;
            }
            const auto remote = socket.remote_endpoint(ec);
            // Only connections the stack rewrote are served; a local program dialling the listener
            // directly is turned away.
            const auto flow =
                ec ? std::nullopt
                   : _stack->acceptedFlow({IpAddress::fromAsio(remote.address()), remote.port()});
            const auto target = flow ? targetOf(flow->destination) : std::nullopt;
            if (!target) {
                socket.close(ec);
                continue;
            }
            socket.set_option(tcp::no_delay(true), ec);
            Session session;
            session.destination = toDestination(*target, Network::tcp);
            session.inboundTag = _env.tag;
            session.source = toDestination(flow->source, Network::tcp);
            session.process = [source = flow->source] {
                return netstack::findProcessName(netstack::Transport::Tcp, source);
            };
            session.sniffing = &_env.sniffing;
            auto loop = socket.get_executor();
            _env.tasks.spawn(loop, _env.dispatcher.relay(std::move(session),
                                                         std::make_unique<TcpStream>(std::move(socket))));
        }
    }

    // Runs on the packet thread: hands the datagram over and returns at once.
    void onDatagram(const IpEndpoint& source, const IpEndpoint& destination,
                    std::span<const std::uint8_t> payload)
    {
        std::vector<std::uint8_t> data(payload.begin(), payload.end());
        if (isAdapterDns(destination) || (destination.port == 53 && _settings.blockDnsLeak)) {
            if (auto question = parseDnsQuery(data);
                question && (question->type == RecordType::a || question->type == RecordType::aaaa)) {
                _env.tasks.spawn(ioLoop().get_executor(),
                                 answerDns(source, destination, std::move(data), std::move(*question)));
                return;
            }
        }
        const auto target = targetOf(destination);
        if (!target) {
            return;
        }
        const Flow key{source, destination};
        std::shared_ptr<UdpFlow> flow;
        bool fresh = false;
        {
            std::lock_guard lock(_flowsMutex);
            auto& slot = _flows[key];
            if (!slot) {
                slot = std::make_shared<UdpFlow>(key, *target, ioLoop().get_executor());
                fresh = true;
            }
            flow = slot;
        }
        asio::post(flow->loop, [this, flow, data = std::move(data)]() mutable {
            if (flow->refused) {
                refuse(*flow, data);
            } else if (!flow->closed && flow->queue.size() < kUdpQueue) {
                flow->queue.push_back(std::move(data));
                flow->wake.cancel();
            }
        });
        if (fresh) {
            _env.tasks.spawn(flow->loop, runUdpFlow(flow));
        }
    }

    Task<void> answerDns(IpEndpoint client, IpEndpoint server, std::vector<std::uint8_t> query,
                         DnsQuestion question)
    {
        const bool v4 = question.type == RecordType::a;
        auto resolved = co_await _env.dns.resolve(question.name, v4 ? IpFamilies::v4 : IpFamilies::v6);
        std::vector<asio::ip::address> addresses;
        std::uint8_t rcode = dnsrcode::NoError;
        if (resolved) {
            addresses = std::move(resolved.value());
        } else if (v4) {
            rcode = dnsrcode::ServFail;  // a name with only IPv4 addresses has no AAAA: no error
        }
        const auto answer = writeDnsAnswer(query, question, rcode, addresses, kDnsTtl);
        _stack->sendUdp(server, client, answer);
    }

    Task<void> runUdpFlow(std::shared_ptr<UdpFlow> flow)
    {
        auto hook = _env.tasks.onClose(flow->loop, [flow] { flow->closeNow(); });
        Session session;
        session.destination = toDestination(flow->target, Network::udp);
        session.inboundTag = _env.tag;
        session.source = toDestination(flow->key.source, Network::udp);
        session.process = [source = flow->key.source] {
            return netstack::findProcessName(netstack::Transport::Udp, source);
        };
        session.sniffing = &_env.sniffing;
        sniffQuic(*flow, session);
        auto conn = co_await _env.dispatcher.openPacket(session);
        if (conn && !flow->closed) {
            flow->conn = std::move(conn.value());
            _env.tasks.spawn(flow->loop, receiveLoop(flow));
            co_await sendLoop(*flow, session.destination);
        } else if (!flow->closed) {
            flow->refused = true;
            if (!flow->queue.empty())
                refuse(*flow, flow->queue.front());
            flow->queue.clear();
            flow->wake.expires_after(kRefusalHold);
            error_code ec;
            co_await flow->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        flow->closeNow();
        std::lock_guard lock(_flowsMutex);
        _flows.erase(flow->key);
    }

    // The program learns at once that its datagrams cannot go (a browser then falls back from QUIC to TCP
    // without waiting for a time-out).
    void refuse(const UdpFlow& flow, std::span<const std::uint8_t> datagram)
    {
        _stack->refuseUdp(flow.key.source, flow.key.destination, datagram);
    }

    // The QUIC server name, for routing by domain, from the first datagram when asked.
    void sniffQuic(UdpFlow& flow, Session& session)
    {
        const auto& wanted = _env.sniffing.destOverride;
        if (!_env.sniffing.enabled || flow.queue.empty() ||
            std::find(wanted.begin(), wanted.end(), "quic") == wanted.end()) {
            return;
        }
        netstack::QuicSniffer sniffer;
        const auto r = sniffer.feed(flow.queue.front());
        if (r.status == netstack::SniffStatus::Found && !parseIp(r.domain)) {
            session.original = session.destination;
            session.destination.domain = r.domain;
        }
    }

    Task<void> sendLoop(UdpFlow& flow, Destination to)
    {
        while (!flow.closed) {
            while (!flow.queue.empty() && !flow.closed) {
                const auto data = std::move(flow.queue.front());
                flow.queue.pop_front();
                flow.lastUse = std::chrono::steady_clock::now();
                if (co_await flow.conn->sendTo(asio::buffer(data), to)) {
                    co_return;
                }
            }
            flow.wake.expires_after(kUdpIdle);
            error_code ec;
            co_await flow.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!ec && std::chrono::steady_clock::now() - flow.lastUse >= kUdpIdle) {
                co_return;
            }
        }
    }

    Task<void> receiveLoop(std::shared_ptr<UdpFlow> flow)
    {
        std::vector<std::uint8_t> buffer(kMaxDatagram);
        while (!flow->closed) {
            Destination from;
            const IoResult r = co_await flow->conn->receiveFrom(asio::buffer(buffer), from);
            if (r.ec) {
                break;
            }
            flow->lastUse = std::chrono::steady_clock::now();
            // A reply from a name (some proxies report one), or from the resolver that took a query
            // over, is shown as coming from where the program sent.
            const IpEndpoint replyFrom = from.isDomain() || flow->target != flow->key.destination
                                             ? flow->key.destination
                                             : IpEndpoint{IpAddress::fromAsio(from.ip), from.port};
            if (replyFrom.address.version != flow->key.source.address.version) {
                continue;  // cannot be written into a packet of the program's family
            }
            _stack->sendUdp(replyFrom, flow->key.source, std::span(buffer).first(r.bytes));
        }
        flow->closeNow();
    }

    const netstack::TunSettings _settings;
    InboundEnv& _env;
    std::unique_ptr<netstack::TunDevice> _device;
    std::unique_ptr<netstack::SystemStack> _stack;
    Executor _acceptExecutor;
    std::optional<tcp::acceptor> _acceptor4;
    std::optional<tcp::acceptor> _acceptor6;
    std::thread _packets;
    std::mutex _flowsMutex;
    std::unordered_map<Flow, std::shared_ptr<UdpFlow>, netstack::FlowHash> _flows;
};

const bool registered = registerInbound("tun", [](const JsonNode& inbound) -> InboundBuilder {
    auto settings = parseTunSettings(inbound.object("settings"));
    return [settings](InboundEnv& env) { return InboundPtr(std::make_unique<TunInbound>(settings, env)); };
});

}  // namespace
}  // namespace tovra::engine
