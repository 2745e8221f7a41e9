#include "engine/netstack/dns_message.h"

#include <cctype>

namespace tovra::engine::netstack {

namespace {

constexpr std::size_t kHeader = 12;

std::uint16_t load16(std::span<const std::uint8_t> b, std::size_t at)
{
    return std::uint16_t((b[at] << 8) | b[at + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

}  // namespace

std::optional<DnsQuestion> parseDnsQuery(std::span<const std::uint8_t> q)
{
    if (q.size() < kHeader) {
        return std::nullopt;
    }
    const std::uint16_t flags = load16(q, 2);
    // A query (QR 0) with opcode QUERY and exactly one question.
    if ((flags & 0x8000) || ((flags >> 11) & 0xf) != 0 || load16(q, 4) != 1) {
        return std::nullopt;
    }
    DnsQuestion d;
    d.id = load16(q, 0);
    d.recursionDesired = flags & 0x0100;
    std::size_t pos = kHeader;
    for (;;) {
        if (pos >= q.size()) {
            return std::nullopt;
        }
        const std::size_t length = q[pos++];
        if (length == 0) {
            break;
        }
        if (length > 63 || pos + length > q.size() || d.name.size() + length + 1 > 253) {
            return std::nullopt;  // also refuses compression pointers, which a question never needs
        }
        if (!d.name.empty()) {
            d.name += '.';
        }
        for (std::size_t i = 0; i < length; ++i) {
            d.name += char(std::tolower(q[pos + i]));
        }
        pos += length;
    }
    if (pos + 4 > q.size()) {
        return std::nullopt;
    }
    d.type = load16(q, pos);
    d.qclass = load16(q, pos + 2);
    d.questionEnd = pos + 4;
    return d;
}

std::vector<std::uint8_t> writeDnsAnswer(std::span<const std::uint8_t> query, const DnsQuestion& question,
                                         std::uint8_t rcode, const std::vector<boost::asio::ip::address>& addresses,
                                         std::uint32_t ttl)
{
    std::vector<std::uint8_t> out;
    std::uint16_t count = 0;
    for (const auto& a : addresses) {
        count += (question.type == dnstype::A && a.is_v4()) || (question.type == dnstype::AAAA && a.is_v6());
    }
    put16(out, question.id);
    put16(out, std::uint16_t(0x8000 | 0x0080 | (question.recursionDesired ? 0x0100 : 0) | (rcode & 0xf)));
    put16(out, 1);
    put16(out, count);
    put16(out, 0);
    put16(out, 0);
    out.insert(out.end(), query.begin() + kHeader, query.begin() + std::ptrdiff_t(question.questionEnd));
    for (const auto& a : addresses) {
        const bool v4 = a.is_v4();
        if (!((question.type == dnstype::A && v4) || (question.type == dnstype::AAAA && !v4))) {
            continue;
        }
        put16(out, 0xc00c);  // the name of the question
        put16(out, question.type);
        put16(out, 1);  // IN
        put16(out, std::uint16_t(ttl >> 16));
        put16(out, std::uint16_t(ttl));
        if (v4) {
            const auto b = a.to_v4().to_bytes();
            put16(out, 4);
            out.insert(out.end(), b.begin(), b.end());
        } else {
            const auto b = a.to_v6().to_bytes();
            put16(out, 16);
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    return out;
}

}  // namespace tovra::engine::netstack
