#pragma once

// Builds TCP and UDP packets with checksums computed the slow, obvious way, and checks them the same
// way, so the tests do not lean on the code they test.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/tun/ip_packet.h"

namespace tovra::test {

using engine::netstack::IpEndpoint;

inline IpEndpoint endpoint(const std::string& address, std::uint16_t port)
{
    return {engine::netstack::IpAddress::fromAsio(boost::asio::ip::make_address(address)), port};
}

namespace detail {

inline std::uint16_t slowSum(const std::vector<std::uint8_t>& bytes)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        sum += (bytes[i] << 8) + (i + 1 < bytes.size() ? bytes[i + 1] : 0);
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return std::uint16_t(sum);
}

inline std::vector<std::uint8_t> pseudo(const IpEndpoint& src, const IpEndpoint& dst, int proto,
                                        std::size_t len)
{
    std::vector<std::uint8_t> p(src.address.view().begin(), src.address.view().end());
    p.insert(p.end(), dst.address.view().begin(), dst.address.view().end());
    p.insert(p.end(), {0, 0, std::uint8_t(len >> 8), std::uint8_t(len), 0, 0, 0, std::uint8_t(proto)});
    return p;
}

inline void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x)
{
    v[at] = std::uint8_t(x >> 8);
    v[at + 1] = std::uint8_t(x);
}

inline std::vector<std::uint8_t> wrap(const IpEndpoint& src, const IpEndpoint& dst, int proto,
                                      std::vector<std::uint8_t> l4, std::size_t checkAt, bool fillCheck)
{
    if (fillCheck) {
        auto all = pseudo(src, dst, proto, l4.size());
        all.insert(all.end(), l4.begin(), l4.end());
        std::uint16_t c = std::uint16_t(~slowSum(all));
        put16(l4, checkAt, c == 0 && proto == 17 ? 0xffff : c);
    }
    std::vector<std::uint8_t> ip;
    if (src.address.version == 4) {
        ip = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, std::uint8_t(proto), 0, 0};
        ip.insert(ip.end(), src.address.view().begin(), src.address.view().end());
        ip.insert(ip.end(), dst.address.view().begin(), dst.address.view().end());
        put16(ip, 2, std::uint16_t(20 + l4.size()));
        put16(ip, 10, std::uint16_t(~slowSum(ip)));
    } else {
        ip = {0x60, 0, 0, 0, 0, 0, std::uint8_t(proto), 64};
        put16(ip, 4, std::uint16_t(l4.size()));
        ip.insert(ip.end(), src.address.view().begin(), src.address.view().end());
        ip.insert(ip.end(), dst.address.view().begin(), dst.address.view().end());
    }
    ip.insert(ip.end(), l4.begin(), l4.end());
    return ip;
}

}  // namespace detail

inline std::vector<std::uint8_t> buildTcp(const IpEndpoint& src, const IpEndpoint& dst, std::uint8_t flags,
                                          const std::string& payload = {})
{
    std::vector<std::uint8_t> l4(20, 0);
    detail::put16(l4, 0, src.port);
    detail::put16(l4, 2, dst.port);
    l4[4] = 0xde, l4[5] = 0xad, l4[6] = 0xbe, l4[7] = 0xef;  // sequence
    l4[12] = 5 << 4;
    l4[13] = flags;
    detail::put16(l4, 14, 65535);
    l4.insert(l4.end(), payload.begin(), payload.end());
    return detail::wrap(src, dst, 6, std::move(l4), 16, true);
}

inline std::vector<std::uint8_t> buildUdp(const IpEndpoint& src, const IpEndpoint& dst,
                                          const std::string& payload, bool zeroChecksum = false)
{
    std::vector<std::uint8_t> l4(8, 0);
    detail::put16(l4, 0, src.port);
    detail::put16(l4, 2, dst.port);
    detail::put16(l4, 4, std::uint16_t(8 + payload.size()));
    l4.insert(l4.end(), payload.begin(), payload.end());
    return detail::wrap(src, dst, 17, std::move(l4), 6, !zeroChecksum);
}

// True when the IPv4 header checksum (if any) and the TCP/UDP checksum are right (a zero UDP checksum
// over IPv4 counts as right: it means none).
inline bool checksumsValid(const std::vector<std::uint8_t>& packet)
{
    const auto info = engine::netstack::parsePacket(packet);
    if (!info) {
        return false;
    }
    if (info->source.address.version == 4 &&
        detail::slowSum({packet.begin(), packet.begin() + std::ptrdiff_t(info->transportOffset)}) != 0xffff) {
        return false;
    }
    const bool udp = info->transport == engine::netstack::Transport::Udp;
    std::vector<std::uint8_t> l4(packet.begin() + std::ptrdiff_t(info->transportOffset),
                                 packet.begin() + std::ptrdiff_t(info->size));
    if (udp && info->source.address.version == 4 && l4[6] == 0 && l4[7] == 0) {
        return true;
    }
    auto all = detail::pseudo(info->source, info->destination, udp ? 17 : 6, l4.size());
    all.insert(all.end(), l4.begin(), l4.end());
    return detail::slowSum(all) == 0xffff;
}

}  // namespace tovra::test
