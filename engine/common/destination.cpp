#include "engine/common/destination.h"

namespace tovra::engine {

std::optional<boost::asio::ip::address> parseIp(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(std::string(text), ec);
    if (ec)
        return std::nullopt;
    return ip;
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
    d.ip = ip.is_v6() && ip.to_v6().is_v4_mapped() ? boost::asio::ip::address(boost::asio::ip::make_address_v4(
                                                         boost::asio::ip::v4_mapped, ip.to_v6()))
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
