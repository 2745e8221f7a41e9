#include "engine/common/destination.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace tovra::engine {

// inet_pton rather than Asio's make_address: on Windows that goes through WSAStringToAddress, which takes
// "1.2.3.4:53" (dropping the port) and "1.2" as addresses, and on Linux it takes scope ids ("::1%eth0").
std::optional<boost::asio::ip::address> parseIp(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    const std::string literal(text);
    if (literal.find('\0') != std::string::npos)
        return std::nullopt;
    if (literal.find(':') == std::string::npos) {
        boost::asio::ip::address_v4::bytes_type v4;
        if (inet_pton(AF_INET, literal.c_str(), v4.data()) != 1)
            return std::nullopt;
        return boost::asio::ip::address_v4(v4);
    }
    boost::asio::ip::address_v6::bytes_type v6;
    if (inet_pton(AF_INET6, literal.c_str(), v6.data()) != 1)
        return std::nullopt;
    return boost::asio::ip::address_v6(v6);
}

Destination Destination::parse(std::string_view host, std::uint16_t port, Network network)
{
    if (auto ip = parseIp(host))
        return fromIp(*ip, port, network);
    Destination d;
    d.domain = std::string(host);
    d.port = port;
    d.network = network;
    return d;
}

Destination Destination::fromIp(const boost::asio::ip::address& ip, std::uint16_t port, Network network)
{
    Destination d;
    d.ip = ip.is_v6() && ip.to_v6().is_v4_mapped()
               ? boost::asio::ip::address(
                     boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()))
               : ip;
    d.port = port;
    d.network = network;
    return d;
}

std::string Destination::host() const
{
    return isDomain() ? domain : ip.to_string();
}

std::string Destination::text() const
{
    if (!isDomain() && ip.is_v6())
        return "[" + ip.to_string() + "]:" + std::to_string(port);
    return host() + ":" + std::to_string(port);
}

}  // namespace tovra::engine
