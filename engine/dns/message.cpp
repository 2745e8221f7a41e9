#include "engine/dns/message.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "engine/common/big_endian.h"

namespace tovra::engine {
namespace {

constexpr std::size_t kHeader = 12;

template <class Bytes>
std::uint16_t be16(const Bytes& b, std::size_t at)
{
    return readBigEndian<std::uint16_t>(b.data() + at);
}

// Skips a possibly compressed name; false when it runs past the end.
bool skipName(std::string_view b, std::size_t& p)
{
    while (p < b.size()) {
        auto len = std::uint8_t(b[p]);
        if (len == 0) {
            ++p;
            return true;
        }
        if ((len & 0xc0) == 0xc0) {
            p += 2;
            return p <= b.size();
        }
        p += 1 + len;
    }
    return false;
}

}  // namespace

std::string buildQuery(std::uint16_t id, std::string_view name, RecordType type)
{
    std::string q;
    q.reserve(18 + name.size());
    appendBigEndian(q, id);
    q.append("\x01\x00"  // RD
             "\x00\x01"  // one question
             "\x00\x00\x00\x00\x00\x00",
             10);
    while (!name.empty()) {
        auto dot = name.find('.');
        auto label = name.substr(0, dot);
        q.push_back(char(std::min<std::size_t>(label.size(), 63)));
        q.append(label.substr(0, 63));
        name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    }
    q.push_back('\0');
    appendBigEndian(q, std::uint16_t(type));
    q.append("\x00\x01", 2);  // class IN
    return q;
}

std::optional<DnsReply> parseReply(std::string_view b, RecordType type)
{
    if (b.size() < 12 || !(std::uint8_t(b[2]) & 0x80))
        return std::nullopt;
    DnsReply r;
    r.id = be16(b, 0);
    r.truncated = std::uint8_t(b[2]) & 0x02;
    r.rcode = std::uint8_t(b[3]) & 0x0f;
    std::size_t questions = be16(b, 4), answers = be16(b, 6);
    std::size_t p = 12;
    for (std::size_t i = 0; i < questions; ++i) {
        if (!skipName(b, p) || p + 4 > b.size())
            return std::nullopt;
        p += 4;
    }
    std::uint32_t ttl = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t i = 0; i < answers; ++i) {
        if (!skipName(b, p) || p + 10 > b.size())
            return std::nullopt;
        std::uint16_t rtype = be16(b, p), rclass = be16(b, p + 2);
        std::uint32_t rttl = readBigEndian<std::uint32_t>(b.data() + p + 4);
        std::size_t rdlen = be16(b, p + 8);
        p += 10;
        if (p + rdlen > b.size())
            return std::nullopt;
        if (rclass == 1 && rtype == std::uint16_t(type)) {
            if (type == RecordType::a && rdlen == 4) {
                boost::asio::ip::address_v4::bytes_type v4;
                std::copy_n(b.data() + p, 4, reinterpret_cast<char*>(v4.data()));
                r.addresses.push_back(boost::asio::ip::address_v4(v4));
                ttl = std::min(ttl, rttl);
            } else if (type == RecordType::aaaa && rdlen == 16) {
                boost::asio::ip::address_v6::bytes_type v6;
                std::copy_n(b.data() + p, 16, reinterpret_cast<char*>(v6.data()));
                r.addresses.push_back(boost::asio::ip::address_v6(v6));
                ttl = std::min(ttl, rttl);
            }
        } else if (rtype == 5) {
            ttl = std::min(ttl, rttl);  // a CNAME on the way bounds the answer's life too
        }
        p += rdlen;
    }
    r.ttl = r.addresses.empty() ? 0 : ttl;
    return r;
}

std::optional<DnsQuestion> parseDnsQuery(std::span<const std::uint8_t> q)
{
    if (q.size() < kHeader) {
        return std::nullopt;
    }
    const std::uint16_t flags = be16(q, 2);
    // A query (QR 0) with opcode QUERY and exactly one question.
    if ((flags & 0x8000) || ((flags >> 11) & 0xf) != 0 || be16(q, 4) != 1) {
        return std::nullopt;
    }
    DnsQuestion d;
    d.id = be16(q, 0);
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
    d.type = RecordType(be16(q, pos));
    d.qclass = be16(q, pos + 2);
    d.questionEnd = pos + 4;
    return d;
}

std::vector<std::uint8_t> writeDnsAnswer(std::span<const std::uint8_t> query, const DnsQuestion& question,
                                         std::uint8_t rcode,
                                         const std::vector<boost::asio::ip::address>& addresses,
                                         std::uint32_t ttl)
{
    std::vector<std::uint8_t> out;
    std::uint16_t count = 0;
    for (const auto& a : addresses) {
        count +=
            (question.type == RecordType::a && a.is_v4()) || (question.type == RecordType::aaaa && a.is_v6());
    }
    appendBigEndian<std::uint16_t>(out, question.id);
    appendBigEndian<std::uint16_t>(
        out, std::uint16_t(0x8000 | 0x0080 | (question.recursionDesired ? 0x0100 : 0) | (rcode & 0xf)));
    appendBigEndian<std::uint16_t>(out, 1);
    appendBigEndian<std::uint16_t>(out, count);
    appendBigEndian<std::uint16_t>(out, 0);
    appendBigEndian<std::uint16_t>(out, 0);
    out.insert(out.end(), query.begin() + kHeader, query.begin() + std::ptrdiff_t(question.questionEnd));
    for (const auto& a : addresses) {
        const bool v4 = a.is_v4();
        if (!((question.type == RecordType::a && v4) || (question.type == RecordType::aaaa && !v4))) {
            continue;
        }
        appendBigEndian<std::uint16_t>(out, 0xc00c);  // the name of the question
        appendBigEndian(out, std::uint16_t(question.type));
        appendBigEndian<std::uint16_t>(out, 1);  // IN
        appendBigEndian(out, ttl);
        if (v4) {
            const auto b = a.to_v4().to_bytes();
            appendBigEndian<std::uint16_t>(out, 4);
            out.insert(out.end(), b.begin(), b.end());
        } else {
            const auto b = a.to_v6().to_bytes();
            appendBigEndian<std::uint16_t>(out, 16);
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    return out;
}

}  // namespace tovra::engine
