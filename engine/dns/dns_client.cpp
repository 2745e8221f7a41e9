#include "engine/dns/dns_client.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/asio/this_coro.hpp>
#include <sodium.h>

#include "engine/adapter/dispatcher.h"
#include "engine/common/big_endian.h"
#include "engine/common/deadline.h"
#include "engine/common/stream_util.h"
#include "engine/common/task_group.h"
#include "engine/config/config.h"
#include "engine/dns/dns_cache.h"
#include "engine/dns/doh.h"
#include "engine/router/domain_matcher.h"
#include "engine/transport/tcp_stream.h"
#include "engine/transport/udp_conn.h"

namespace tovra::engine {
namespace {

// Names with no address are asked again after this long.
constexpr std::chrono::seconds kNegativeTtl{30};
constexpr std::size_t kMaxReply = 65535;

std::string normalized(std::string name)
{
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

std::uint16_t randomId()
{
    // libsodium, not OpenSSL: its generator keeps no per-thread state to release.
    return std::uint16_t(randombytes_uniform(65536));
}

}  // namespace

struct DnsClient::Impl
{
    Impl(const DnsConfig& config, Dispatcher* dispatcher, TaskGroup& tasks, Logger& log, Clock clock,
         std::chrono::milliseconds limit)
        : servers(config.servers), families(config.families), dispatcher(dispatcher), tasks(tasks), log(log),
          cache(std::move(clock)), limit(limit)
    {
        for (const auto& s : servers) {
            DomainMatcher m;
            for (const auto& d : s.domains) {
                if (d.rfind("domain:", 0) == 0)
                    m.addDomain(d.substr(7));
                else if (d.rfind("full:", 0) == 0)
                    m.addFull(d.substr(5));
                else
                    m.addKeyword(d.rfind("keyword:", 0) == 0 ? d.substr(8) : d);
            }
            preferred.push_back(std::move(m));
            dohHost.push_back(s.kind == DnsServerConfig::Kind::https ? dohHostOf(s.address) : std::string());
        }
    }

    // Servers whose "domains" cover the name first, then the others, each in configured order.
    std::vector<std::size_t> order(const std::string& name) const
    {
        std::vector<std::size_t> first, rest;
        for (std::size_t i = 0; i < servers.size(); ++i) {
            if (name == dohHost[i])
                continue;  // the server's own name cannot be resolved through it
            (!preferred[i].empty() && preferred[i].matches(name) ? first : rest).push_back(i);
        }
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    }

    Task<Result<DnsReply>> ask(const DnsServerConfig& server, const std::string& name, RecordType type)
    {
        using R = Result<DnsReply>;
        if (server.kind == DnsServerConfig::Kind::system) {
            auto r = co_await defaultResolver().resolve(name, type == RecordType::a ? IpFamilies::v4
                                                                                    : IpFamilies::v6);
            DnsReply reply;
            if (r)
                reply.addresses = std::move(r.value());
            co_return reply;  // the system caches on its own; no TTL is known here
        }
        std::string query = buildQuery(randomId(), name, type);
        if (server.kind == DnsServerConfig::Kind::https) {
            auto body = co_await dohExchange(server.address, query, dispatcher, tasks, limit);
            if (!body)
                co_return R::failure(body.error());
            auto reply = parseReply(body.value(), type);
            if (!reply)
                co_return R::failure(server.address + ": malformed reply");
            co_return *reply;
        }
        Destination to = Destination::fromIp(*parseIp(server.address), server.port, Network::udp);
        auto reply = co_await askUdp(to, query, type);
        if (reply && reply.value().truncated)
            reply = co_await askTcp(to, query, type);
        co_return reply;
    }

    Task<Result<DnsReply>> askUdp(const Destination& to, const std::string& query, RecordType type)
    {
        using R = Result<DnsReply>;
        auto executor = co_await asio::this_coro::executor;
        Result<PacketConnPtr> opened = Result<PacketConnPtr>::failure("");
        if (dispatcher) {
            Session session;
            session.destination = to;
            session.inboundTag = "dns";
            opened = co_await dispatcher->openPacket(std::move(session));
        } else {
            opened = openUdp(executor, defaultResolver(), IpFamilies::both);
        }
        if (!opened)
            co_return co_await askTcp(to, query, type);  // an outbound without UDP can still carry TCP
        PacketConnPtr conn = std::move(opened.value());
        auto hook = tasks.onClose(executor, [&conn] { conn->close(); });
        Deadline deadline(executor, limit, [&conn] { conn->close(); });
        if (co_await conn->sendTo(asio::buffer(query), to))
            co_return R::failure(to.text() + ": send failed");
        std::string buffer(kMaxReply, '\0');
        for (;;) {
            Destination from;
            IoResult r = co_await conn->receiveFrom(asio::buffer(buffer), from);
            if (r.ec)
                co_return R::failure(to.text() +
                                     (deadline.expired() ? ": no answer" : ": " + r.ec.message()));
            auto reply = parseReply(std::string_view(buffer.data(), r.bytes), type);
            // Anything that is not the answer to this query (another id, a stray packet) is ignored.
            if (reply && reply->id == readBigEndian<std::uint16_t>(query.data()))
                co_return *reply;
        }
    }

    Task<Result<DnsReply>> askTcp(Destination to, const std::string& query, RecordType type)
    {
        using R = Result<DnsReply>;
        to.network = Network::tcp;
        auto executor = co_await asio::this_coro::executor;
        Result<StreamPtr> opened = Result<StreamPtr>::failure("");
        if (dispatcher) {
            Session session;
            session.destination = to;
            session.inboundTag = "dns";
            opened = co_await dispatcher->open(std::move(session));
        } else {
            opened = co_await connectTcp(to, defaultResolver(), tasks, limit);
        }
        if (!opened)
            co_return R::failure(opened.error());
        StreamPtr stream = std::move(opened.value());
        auto hook = tasks.onClose(executor, [&stream] { stream->close(); });
        Deadline deadline(executor, limit, [&stream] { stream->close(); });
        std::string framed;
        appendBigEndian(framed, std::uint16_t(query.size()));
        framed += query;
        std::array<std::uint8_t, 2> length{};
        if (co_await exchange(*stream, asio::buffer(framed), asio::buffer(length)))
            co_return R::failure(to.text() + ": no answer over TCP");
        std::string body(readBigEndian<std::uint16_t>(length.data()), '\0');
        if ((co_await readExactly(*stream, asio::buffer(body))).ec)
            co_return R::failure(to.text() + ": answer cut short");
        stream->close();
        auto reply = parseReply(body, type);
        if (!reply)
            co_return R::failure(to.text() + ": malformed reply");
        co_return *reply;
    }

    Task<Result<std::vector<asio::ip::address>>> lookup(const std::string& name, RecordType type)
    {
        using R = Result<std::vector<asio::ip::address>>;
        if (auto cached = cache.get(name, type))
            co_return *cached;
        std::string lastError = "lookup " + name + ": no DNS server";
        auto candidates = order(name);
        if (candidates.empty()) {
            // Only DNS-over-HTTPS servers, and this is the name of one of them: ask the system.
            co_return co_await defaultResolver().resolve(name, type == RecordType::a ? IpFamilies::v4
                                                                                     : IpFamilies::v6);
        }
        for (std::size_t i : candidates) {
            auto reply = co_await ask(servers[i], name, type);
            if (!reply) {
                lastError = "lookup " + name + ": " + reply.error();
                log.info(lastError);
                continue;
            }
            const DnsReply& r = reply.value();
            if (r.rcode != 0 && r.rcode != 3) {
                lastError = "lookup " + name + ": server " + servers[i].address + " failed (rcode " +
                            std::to_string(r.rcode) + ")";
                continue;
            }
            auto ttl = r.addresses.empty() ? kNegativeTtl : std::chrono::seconds(r.ttl);
            if (servers[i].kind != DnsServerConfig::Kind::system)
                cache.put(name, type, r.addresses, ttl);
            co_return r.addresses;
        }
        co_return R::failure(lastError);
    }

    std::vector<DnsServerConfig> servers;
    IpFamilies families;
    std::vector<DomainMatcher> preferred;
    std::vector<std::string> dohHost;
    Dispatcher* dispatcher;
    TaskGroup& tasks;
    Logger& log;
    DnsCache cache;
    std::chrono::milliseconds limit;
};

DnsClient::DnsClient(const DnsConfig& config, Dispatcher* dispatcher, TaskGroup& tasks, Logger& log,
                     Clock clock, std::chrono::milliseconds limit)
    : _impl(std::make_unique<Impl>(
          config, dispatcher, tasks, log,
          clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }), limit))
{
}

DnsClient::~DnsClient() = default;

Task<Result<std::vector<asio::ip::address>>> DnsClient::resolve(std::string name, IpFamilies families)
{
    using R = Result<std::vector<asio::ip::address>>;
    if (auto ip = parseIp(name))
        co_return std::vector<asio::ip::address>{*ip};
    if (_impl->servers.empty())
        co_return co_await defaultResolver().resolve(std::move(name), families);
    name = normalized(std::move(name));
    // The configured query strategy narrows what a caller may ask for; asking only for the other
    // family then finds nothing.
    if (_impl->families != IpFamilies::both) {
        if (families != IpFamilies::both && families != _impl->families)
            co_return R::failure("lookup " + name + ": no address of that family (queryStrategy)");
        families = _impl->families;
    }
    std::vector<asio::ip::address> out;
    std::string error;
    for (RecordType type : {RecordType::a, RecordType::aaaa}) {
        if ((type == RecordType::a && families == IpFamilies::v6) ||
            (type == RecordType::aaaa && families == IpFamilies::v4))
            continue;
        auto r = co_await _impl->lookup(name, type);
        if (r)
            out.insert(out.end(), r.value().begin(), r.value().end());
        else
            error = r.error();
    }
    if (out.empty())
        co_return R::failure(error.empty() ? "lookup " + name + ": no address" : error);
    co_return out;
}

}  // namespace tovra::engine
