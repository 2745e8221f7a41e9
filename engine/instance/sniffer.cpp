#include "engine/instance/sniffer.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "engine/common/deadline.h"
#include "engine/config/config.h"
#include "engine/transport/tcp_stream.h"

namespace tovra::engine {
namespace {

// Long enough for a client that sends at once, short for protocols where the server speaks first.
constexpr std::chrono::milliseconds kSniffWait{300};

std::size_t be16(std::string_view b, std::size_t at)
{
    return (std::size_t(std::uint8_t(b[at])) << 8) | std::uint8_t(b[at + 1]);
}

bool validHost(std::string_view h)
{
    return !h.empty() && h.size() <= 253 && std::all_of(h.begin(), h.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_';
    });
}

std::string lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

}  // namespace

// TLS record (type 22) → handshake ClientHello (type 1) → skip version, random, session id, cipher
// suites, compression → extensions; extension 0 (server_name) → list → entry type 0 (host_name).
std::optional<std::string> sniffTls(std::string_view b)
{
    if (b.size() < 5 + 4 || b[0] != 22 || b[5] != 1)
        return std::nullopt;
    std::size_t end = std::min(b.size(), 5 + be16(b, 3));
    std::size_t p = 5 + 4 + 2 + 32;
    auto need = [&](std::size_t n) { return p + n <= end; };
    if (!need(1))
        return std::nullopt;
    p += 1 + std::uint8_t(b[p]);
    if (!need(2))
        return std::nullopt;
    p += 2 + be16(b, p);
    if (!need(1))
        return std::nullopt;
    p += 1 + std::uint8_t(b[p]);
    if (!need(2))
        return std::nullopt;
    std::size_t extEnd = std::min(end, p + 2 + be16(b, p));
    p += 2;
    while (p + 4 <= extEnd) {
        std::size_t type = be16(b, p), len = be16(b, p + 2);
        p += 4;
        if (p + len > extEnd)
            return std::nullopt;
        if (type == 0 && len >= 5 && b[p + 2] == 0) {
            std::size_t nameLen = be16(b, p + 3);
            if (5 + nameLen > len)
                return std::nullopt;
            std::string_view name = b.substr(p + 5, nameLen);
            if (!validHost(name))
                return std::nullopt;
            return lower(name);
        }
        p += len;
    }
    return std::nullopt;
}

std::optional<std::string> sniffHttp(std::string_view b)
{
    static constexpr std::string_view kMethods[] = {"GET ", "POST ", "HEAD ", "PUT ", "DELETE ",
                                                    "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
    if (std::none_of(std::begin(kMethods), std::end(kMethods), [&](auto m) { return b.substr(0, m.size()) == m; }))
        return std::nullopt;
    for (std::size_t p = b.find("\r\n"); p != std::string_view::npos && p + 2 < b.size();) {
        std::size_t next = b.find("\r\n", p + 2);
        std::string_view line = b.substr(p + 2, next == std::string_view::npos ? std::string_view::npos : next - p - 2);
        if (line.empty())
            break;
        if (line.size() > 5 && lower(line.substr(0, 5)) == "host:") {
            std::string_view host = line.substr(5);
            while (!host.empty() && (host.front() == ' ' || host.front() == '\t'))
                host.remove_prefix(1);
            while (!host.empty() && (host.back() == ' ' || host.back() == '\t'))
                host.remove_suffix(1);
            if (!host.empty() && host.front() == '[')
                return std::nullopt;  // an address literal: nothing to learn
            host = host.substr(0, host.find(':'));
            if (!validHost(host) || parseIp(host))
                return std::nullopt;
            return lower(host);
        }
        p = next;
    }
    return std::nullopt;
}

Task<SniffedPrefix> sniff(Stream& inbound, Session& session)
{
    SniffedPrefix prefix;
    auto* tcp = dynamic_cast<TcpStream*>(&inbound);
    if (!tcp)
        co_return prefix;
    prefix.data = BufferPool::take();
    IoResult r;
    {
        auto executor = co_await asio::this_coro::executor;
        // Cancelling the read (not closing) lets a silent client go on unsniffed.
        Deadline wait(executor, kSniffWait, [tcp] {
            error_code ignored;
            tcp->socket().cancel(ignored);
        });
        r = co_await inbound.readSome(asio::buffer(prefix.data.get(), BufferPool::kSize));
    }
    if (r.ec)
        co_return prefix;
    prefix.size = r.bytes;
    std::string_view bytes(reinterpret_cast<const char*>(prefix.data.get()), prefix.size);
    const auto& wanted = session.sniffing->destOverride;
    auto wants = [&](const char* p) { return std::find(wanted.begin(), wanted.end(), p) != wanted.end(); };
    std::optional<std::string> host;
    if (wants("tls"))
        host = sniffTls(bytes);
    if (!host && wants("http"))
        host = sniffHttp(bytes);
    if (host) {
        session.original = session.destination;
        session.destination.domain = *host;
    }
    co_return prefix;
}

}  // namespace tovra::engine
