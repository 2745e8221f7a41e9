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

namespace {

// One address of either form: `portFirst` for the VMess form, the type codes as that form numbers them.
SocksAddressParse parseAddress(crypto::Bytes in, bool portFirst, std::uint8_t v4, std::uint8_t domain,
                               std::uint8_t v6)
{
    const std::size_t typeAt = portFirst ? 2 : 0;
    if (in.size() <= typeAt)
        return {};
    const std::uint8_t type = in[typeAt];
    std::size_t hostSize = 0, hostAt = typeAt + 1;
    if (type == v4) {
        hostSize = 4;
    } else if (type == v6) {
        hostSize = 16;
    } else if (type == domain) {
        if (in.size() <= hostAt)
            return {};
        hostSize = in[hostAt];
        ++hostAt;
    } else {
        return {std::nullopt, true};
    }
    const std::size_t total = hostAt + hostSize + (portFirst ? 0 : 2);
    if (in.size() < total)
        return {};
    const std::size_t portAt = portFirst ? 0 : total - 2;
    const std::uint16_t port = readBigEndian<std::uint16_t>(in.data() + portAt);
    Destination d;
    if (type == domain) {
        d = Destination::parse(std::string(reinterpret_cast<const char*>(in.data() + hostAt), hostSize), port,
                               Network::udp);
    } else if (type == v4) {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(in.data() + hostAt, 4, b.begin());
        d = Destination::fromIp(asio::ip::address_v4(b), port, Network::udp);
    } else {
        asio::ip::address_v6::bytes_type b;
        std::copy_n(in.data() + hostAt, 16, b.begin());
        d = Destination::fromIp(asio::ip::address_v6(b), port, Network::udp);
    }
    return {ParsedAddress{std::move(d), total}, false};
}

}  // namespace

SocksAddressParse parseSocksAddress(crypto::Bytes in)
{
    return parseAddress(in, false, 1, 3, 4);
}

SocksAddressParse parseVAddress(crypto::Bytes in)
{
    return parseAddress(in, true, 1, 2, 3);
}

}  // namespace tovra::engine
