#include "engine/tun/tun_settings.h"

#include <boost/system/error_code.hpp>

namespace tovra::engine::netstack {

std::optional<IpPrefix> IpPrefix::parse(const std::string& text)
{
    const auto slash = text.find('/');
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(text.substr(0, slash), ec);
    if (ec) {
        return std::nullopt;
    }
    IpPrefix p{IpAddress::fromAsio(address), address.is_v4() ? 32 : 128};
    if (slash != std::string::npos) {
        const std::string len = text.substr(slash + 1);
        if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(len) > p.length) {
            return std::nullopt;
        }
        p.length = std::stoi(len);
    }
    return p;
}

std::string IpPrefix::toString() const
{
    return address.toAsio().to_string() + "/" + std::to_string(length);
}

IpAddress peerAddress(const IpPrefix& gateway)
{
    IpAddress peer = gateway.address;
    // In a /30 (or /126) block the two hosts end in binary 01 and 10: each is the other with both low
    // bits flipped. In a larger block the next address is taken.
    if (gateway.length == int(peer.size()) * 8 - 2) {
        peer.bytes[peer.size() - 1] ^= 3;
        return peer;
    }
    for (std::size_t i = peer.size(); i-- > 0;) {
        if (++peer.bytes[i] != 0) {
            break;
        }
    }
    return peer;
}

std::vector<IpPrefix> carriedRoutes(const TunSettings& settings, bool adapterHasIpv6)
{
    std::vector<IpPrefix> out;
    for (const auto& r : settings.routes) {
        if (r.address.version == 4 || adapterHasIpv6) {
            out.push_back(r);
        }
    }
    return out;
}

}  // namespace tovra::engine::netstack
