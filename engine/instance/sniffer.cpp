#include "engine/instance/sniffer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <span>

#include <boost/asio/this_coro.hpp>

#include "engine/common/deadline.h"
#include "engine/config/config.h"
#include "engine/sniff/sniff.h"
#include "engine/transport/tcp_stream.h"

namespace tovra::engine {
namespace {

// Long enough for a client that sends at once, short for protocols where the server speaks first.
constexpr std::chrono::milliseconds kSniffWait{300};

std::span<const std::uint8_t> bytesOf(std::string_view s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A sniffed name becomes a destination: only plain host names, never an address literal.
std::optional<std::string> usableName(const netstack::SniffResult& r)
{
    const std::string& h = r.domain;
    const bool plain = !h.empty() && h.size() <= 253 && std::all_of(h.begin(), h.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_';
    });
    if (r.status != netstack::SniffStatus::Found || !plain || parseIp(h))
        return std::nullopt;
    return h;
}

}  // namespace

std::optional<std::string> sniffTls(std::string_view bytes)
{
    return usableName(netstack::sniffTls(bytesOf(bytes)));
}

std::optional<std::string> sniffHttp(std::string_view bytes)
{
    return usableName(netstack::sniffHttp(bytesOf(bytes)));
}

Task<SniffedPrefix> sniff(Stream& inbound, Session& session)
{
    SniffedPrefix prefix;
    auto* tcp = dynamic_cast<TcpStream*>(&inbound);
    if (!tcp)
        co_return prefix;
    const auto& wanted = session.sniffing->destOverride;
    auto wants = [&](const char* p) { return std::find(wanted.begin(), wanted.end(), p) != wanted.end(); };
    prefix.data = BufferPool::take();
    netstack::SniffResult found;
    {
        auto executor = co_await asio::this_coro::executor;
        // Cancelling the read (not closing) lets a silent client go on unsniffed.
        Deadline wait(executor, kSniffWait, [tcp] {
            error_code ignored;
            tcp->socket().cancel(ignored);
        });
        // A ClientHello may come in several segments (post-quantum key shares make it larger than one):
        // read on while the sniffers ask for more. Bytes read stay in the prefix whatever ends the wait.
        while (prefix.size < BufferPool::kSize) {
            IoResult r = co_await inbound.readSome(
                asio::buffer(prefix.data.get() + prefix.size, BufferPool::kSize - prefix.size));
            if (r.ec)
                break;
            prefix.size += r.bytes;
            const std::span seen(reinterpret_cast<const std::uint8_t*>(prefix.data.get()), prefix.size);
            found = netstack::sniffStream(seen, wants("http"), wants("tls"));
            if (found.status != netstack::SniffStatus::NeedMore)
                break;
        }
    }
    if (auto host = usableName(found)) {
        session.original = session.destination;
        session.destination.domain = *host;
    }
    co_return prefix;
}

}  // namespace tovra::engine
