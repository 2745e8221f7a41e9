#pragma once

// The DNS wire format (RFC 1035): queries the engine's client sends and the replies it reads, and the
// questions of programs behind the TUN adapter with the answers the engine gives them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tovra::engine {

enum class RecordType : std::uint16_t { a = 1, aaaa = 28 };

// A recursive query (RD set) for one name and type, in wire form (RFC 1035).
std::string buildQuery(std::uint16_t id, std::string_view name, RecordType type);

struct DnsReply
{
    std::uint16_t id = 0;
    unsigned rcode = 0;  // 0 no error, 3 name does not exist
    bool truncated = false;
    std::vector<boost::asio::ip::address> addresses;  // of the asked type, in answer order
    std::uint32_t ttl = 0;                            // the smallest TTL of the answers used
};

// None when the bytes are not a well-formed reply.
std::optional<DnsReply> parseReply(std::string_view bytes, RecordType type);

struct DnsQuestion
{
    std::uint16_t id = 0;
    bool recursionDesired = false;
    std::string name;   // lower case, no trailing dot
    RecordType type{};  // any type; only a and aaaa are answered with records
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
                                         std::uint8_t rcode,
                                         const std::vector<boost::asio::ip::address>& addresses,
                                         std::uint32_t ttl);

}  // namespace tovra::engine
