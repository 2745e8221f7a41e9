#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tovra::engine {

enum class Network { tcp, udp };

// Where a connection or datagram goes: a domain name or an IP address, and a port.
struct Destination
{
    std::string domain;           // empty when the destination is an address
    boost::asio::ip::address ip;  // meaningful only when domain is empty
    std::uint16_t port = 0;
    Network network = Network::tcp;

    // An IP literal (IPv6 with or without brackets) becomes an address, anything else a domain.
    static Destination parse(std::string_view host, std::uint16_t port, Network network = Network::tcp);
    static Destination fromIp(const boost::asio::ip::address& ip, std::uint16_t port,
                              Network network = Network::tcp);

    bool isDomain() const { return !domain.empty(); }
    std::string host() const;  // the domain or the address text (IPv6 unbracketed)
    std::string text() const;  // host:port, IPv6 in brackets
};

// An address in its standard text form (IPv6 also in brackets), the same on every system; none for
// anything else, such as a port or a scope id after the address.
std::optional<boost::asio::ip::address> parseIp(std::string_view text);

}  // namespace tovra::engine
