#pragma once

// Just enough of the DNS wire format (RFC 1035) to answer a program's address queries from the engine's
// own resolver: read the question of a query, write an answer with A or AAAA records.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tovra::engine::netstack {

namespace dnstype {
inline constexpr std::uint16_t A = 1, AAAA = 28;
}

struct DnsQuestion
{
    std::uint16_t id = 0;
    bool recursionDesired = false;
    std::string name;  // lower case, no trailing dot
    std::uint16_t type = 0;
    std::uint16_t qclass = 0;
    std::size_t questionEnd = 0;  // the question's bytes are [12, questionEnd) of the query
};

// The single question of a standard query; none for anything else (a response, several questions,
// compressed or malformed names).
std::optional<DnsQuestion> parseDnsQuery(std::span<const std::uint8_t> query);

namespace dnsrcode {
inline constexpr std::uint8_t NoError = 0, ServFail = 2, NotImp = 4;
}

// The response to `query` with `rcode` and one record per address of the question's type (others are
// skipped), each with `ttl` seconds.
std::vector<std::uint8_t> writeDnsAnswer(std::span<const std::uint8_t> query, const DnsQuestion& question,
                                         std::uint8_t rcode, const std::vector<boost::asio::ip::address>& addresses,
                                         std::uint32_t ttl);

}  // namespace tovra::engine::netstack
