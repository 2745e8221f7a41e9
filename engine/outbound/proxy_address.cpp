#include "engine/outbound/proxy_address.h"

#include "engine/common/big_endian.h"

namespace tovra::engine {

namespace {

bool appendHost(std::vector<std::uint8_t>& out, const Destination& to, std::uint8_t v4, std::uint8_t domain,
                std::uint8_t v6)
{
    if (to.isDomain()) {
        if (to.domain.size() > 255)
            return false;
        out.push_back(domain);
        out.push_back(static_cast<std::uint8_t>(to.domain.size()));
        out.insert(out.end(), to.domain.begin(), to.domain.end());
    } else if (to.ip.is_v4()) {
        out.push_back(v4);
        const auto b = to.ip.to_v4().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    } else {
        out.push_back(v6);
        const auto b = to.ip.to_v6().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    }
    return true;
}

}  // namespace

bool appendSocksAddress(std::vector<std::uint8_t>& out, const Destination& to)
{
    if (!appendHost(out, to, 1, 3, 4))
        return false;
    appendBigEndian(out, to.port);
    return true;
}

bool appendVAddress(std::vector<std::uint8_t>& out, const Destination& to)
{
    appendBigEndian(out, to.port);
    return appendHost(out, to, 1, 2, 3);
}

SocksAddressParse parseSocksAddress(crypto::Bytes in)
{
    if (in.empty())
        return {};
    std::size_t hostSize = 0, hostAt = 1;
    switch (in[0]) {
    case 1: hostSize = 4; break;
    case 4: hostSize = 16; break;
    case 3:
        if (in.size() < 2)
            return {};
        hostSize = in[1];
        hostAt = 2;
        break;
    default: return {std::nullopt, true};
    }
    const std::size_t total = hostAt + hostSize + 2;
    if (in.size() < total)
        return {};
    const std::uint16_t port = readBigEndian<std::uint16_t>(in.data() + total - 2);
    Destination d;
    if (in[0] == 3) {
        d = Destination::parse(std::string(reinterpret_cast<const char*>(in.data() + 2), hostSize), port,
                               Network::udp);
    } else if (in[0] == 1) {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(in.data() + 1, 4, b.begin());
        d = Destination::fromIp(asio::ip::address_v4(b), port, Network::udp);
    } else {
        asio::ip::address_v6::bytes_type b;
        std::copy_n(in.data() + 1, 16, b.begin());
        d = Destination::fromIp(asio::ip::address_v6(b), port, Network::udp);
    }
    return {ParsedAddress{std::move(d), total}, false};
}

}  // namespace tovra::engine
