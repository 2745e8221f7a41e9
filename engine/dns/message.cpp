#include "engine/dns/message.h"

#include <algorithm>
#include <limits>

namespace tovra::engine {
namespace {

std::uint16_t be16(std::string_view b, std::size_t at)
{
    return std::uint16_t((std::uint8_t(b[at]) << 8) | std::uint8_t(b[at + 1]));
}

std::uint32_t be32(std::string_view b, std::size_t at)
{
    return (std::uint32_t(be16(b, at)) << 16) | be16(b, at + 2);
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
    q.push_back(char(id >> 8));
    q.push_back(char(id & 0xff));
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
    q.push_back(char(std::uint16_t(type) >> 8));
    q.push_back(char(std::uint16_t(type) & 0xff));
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
        std::uint32_t rttl = be32(b, p + 4);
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

}  // namespace tovra::engine
