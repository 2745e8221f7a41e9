#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tovra::engine {

// A set of address blocks (IPv4 and IPv6), searched by binary search over merged ranges.
class IpMatcher
{
public:
    void add(const boost::asio::ip::address& network, unsigned prefix);
    // "1.2.3.4", "10.0.0.0/8", "::1", "fc00::/7"; false when the text is neither.
    bool addText(std::string_view text);
    // Call once after the last add and before matches.
    void finish();

    bool empty() const { return _v4.empty() && _v6.empty(); }
    bool matches(const boost::asio::ip::address& ip) const;

private:
    using U128 = unsigned __int128;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> _v4;
    std::vector<std::pair<U128, U128>> _v6;
};

// The blocks of "geoip:private": private, loopback, link-local, shared, documentation and reserved.
void addPrivateBlocks(IpMatcher& matcher);

}  // namespace tovra::engine
