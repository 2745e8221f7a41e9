#pragma once

#include <cstdint>
#include <optional>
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
    std::uint32_t ttl = 0;  // the smallest TTL of the answers used
};

// None when the bytes are not a well-formed reply.
std::optional<DnsReply> parseReply(std::string_view bytes, RecordType type);

}  // namespace tovra::engine
