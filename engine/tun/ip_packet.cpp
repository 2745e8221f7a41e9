#include "engine/tun/ip_packet.h"

#include <algorithm>
#include <cstring>

#include "engine/common/big_endian.h"
#include "engine/tun/checksum.h"

namespace tovra::engine::netstack {

namespace {

constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kTcpMinHeader = 20;

std::uint16_t load16(const std::uint8_t* p)
{
    return readBigEndian<std::uint16_t>(p);
}

std::array<std::uint8_t, 2> bytes16(std::uint16_t v)
{
    std::array<std::uint8_t, 2> b;
    writeBigEndian(b.data(), v);
    return b;
}

// Sum of the pseudo header that TCP and UDP checksums cover.
std::uint32_t pseudoHeaderSum(const IpAddress& src, const IpAddress& dst, std::uint8_t protocol,
                              std::size_t length)
{
    std::uint32_t sum = checksumAdd(src.view());
    sum = checksumAdd(dst.view(), sum);
    sum += protocol;
    sum += std::uint32_t(length >> 16) + std::uint32_t(length & 0xffff);
    return sum;
}

bool parseTransport(std::span<const std::uint8_t> packet, std::uint8_t protocol, PacketInfo& info)
{
    const std::size_t offset = info.transportOffset;
    const std::size_t length = info.size - offset;
    const std::uint8_t* l4 = packet.data() + offset;
    if (protocol == std::uint8_t(Transport::Tcp)) {
        if (length < kTcpMinHeader) {
            return false;
        }
        const std::size_t headerLength = std::size_t(l4[12] >> 4) * 4;
        if (headerLength < kTcpMinHeader || headerLength > length) {
            return false;
        }
        info.transport = Transport::Tcp;
        info.tcpFlags = l4[13];
        info.payloadOffset = offset + headerLength;
    } else if (protocol == std::uint8_t(Transport::Udp)) {
        if (length < kUdpHeader || load16(l4 + 4) < kUdpHeader || load16(l4 + 4) > length) {
            return false;
        }
        info.transport = Transport::Udp;
        info.payloadOffset = offset + kUdpHeader;
        info.size = offset + load16(l4 + 4);  // UDP's own length wins over trailing bytes
    } else {
        return false;
    }
    info.source.port = load16(l4);
    info.destination.port = load16(l4 + 2);
    return true;
}

// A packet whose IP header is read: `total` bytes, the source and then the destination address of
// `version` from `addressesAt`, and a `protocol` header at `transportOffset`.
std::optional<PacketInfo> withTransport(std::span<const std::uint8_t> packet, std::size_t total,
                                        std::size_t transportOffset, std::uint8_t version,
                                        std::size_t addressesAt, std::uint8_t protocol)
{
    PacketInfo info;
    info.size = total;
    info.transportOffset = transportOffset;
    info.source.address.version = info.destination.address.version = version;
    const std::size_t n = info.source.address.size();
    std::memcpy(info.source.address.bytes.data(), packet.data() + addressesAt, n);
    std::memcpy(info.destination.address.bytes.data(), packet.data() + addressesAt + n, n);
    if (!parseTransport(packet, protocol, info)) {
        return std::nullopt;
    }
    return info;
}

std::optional<PacketInfo> parseIpv4(std::span<const std::uint8_t> packet)
{
    const std::uint8_t* p = packet.data();
    const std::size_t headerLength = std::size_t(p[0] & 0x0f) * 4;
    const std::size_t total = load16(p + 2);
    if (packet.size() < kIpv4MinHeader || headerLength < kIpv4MinHeader || total < headerLength ||
        total > packet.size()) {
        return std::nullopt;
    }
    // Fragments carry no ports (or only part of a datagram); we do not reassemble.
    if ((load16(p + 6) & 0x3fff) != 0) {
        return std::nullopt;
    }
    return withTransport(packet, total, headerLength, 4, 12, p[9]);
}

std::optional<PacketInfo> parseIpv6(std::span<const std::uint8_t> packet)
{
    const std::uint8_t* p = packet.data();
    if (packet.size() < kIpv6Header) {
        return std::nullopt;
    }
    const std::size_t total = kIpv6Header + load16(p + 4);
    if (total > packet.size()) {
        return std::nullopt;
    }
    std::uint8_t next = p[6];
    std::size_t offset = kIpv6Header;
    // Hop-by-hop, routing and destination options may precede the transport header.
    while (next == 0 || next == 43 || next == 60) {
        if (offset + 8 > total) {
            return std::nullopt;
        }
        next = p[offset];
        offset += 8 + std::size_t(p[offset + 1]) * 8;
    }
    if (offset > total) {
        return std::nullopt;
    }
    return withTransport(packet, total, offset, 6, 8, next);
}

}  // namespace

IpAddress IpAddress::fromAsio(const boost::asio::ip::address& a)
{
    IpAddress r;
    if (a.is_v4()) {
        r.version = 4;
        const auto b = a.to_v4().to_bytes();
        std::memcpy(r.bytes.data(), b.data(), 4);
    } else {
        r.version = 6;
        const auto b = a.to_v6().to_bytes();
        std::memcpy(r.bytes.data(), b.data(), 16);
    }
    return r;
}

boost::asio::ip::address IpAddress::toAsio() const
{
    if (version == 4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), bytes.data(), 4);
        return boost::asio::ip::address_v4(b);
    }
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), bytes.data(), 16);
    return boost::asio::ip::address_v6(b);
}

std::string IpEndpoint::toString() const
{
    const std::string host = address.toAsio().to_string();
    return (address.version == 6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<PacketInfo> parsePacket(std::span<const std::uint8_t> packet)
{
    if (packet.empty()) {
        return std::nullopt;
    }
    switch (packet[0] >> 4) {
    case 4: return parseIpv4(packet);
    case 6: return parseIpv6(packet);
    default: return std::nullopt;
    }
}

void rewritePacket(std::span<std::uint8_t> packet, const PacketInfo& info, const IpEndpoint& source,
                   const IpEndpoint& destination, bool partialChecksum)
{
    std::uint8_t* p = packet.data();
    std::uint8_t* l4 = p + info.transportOffset;
    const bool v4 = info.source.address.version == 4;
    std::uint8_t* srcField = p + (v4 ? 12 : 8);
    std::uint8_t* dstField = p + (v4 ? 16 : 24);

    std::uint8_t* l4Check = l4 + (info.transport == Transport::Tcp ? 16 : 6);
    // A zero UDP checksum over IPv4 means "none" and stays so.
    const bool l4HasChecksum =
        partialChecksum || info.transport == Transport::Tcp || !v4 || load16(l4Check) != 0;
    // A partial sum is kept uncomplemented: update its complement the usual way.
    std::uint16_t l4Sum = partialChecksum ? std::uint16_t(~load16(l4Check)) : load16(l4Check);

    auto change = [&](std::uint8_t* field, std::span<const std::uint8_t> after, bool inPseudoHeader) {
        const std::span<const std::uint8_t> before(field, after.size());
        if (std::memcmp(field, after.data(), after.size()) == 0) {
            return;
        }
        if (inPseudoHeader && v4) {
            writeBigEndian(p + 10, checksumUpdate(load16(p + 10), before, after));
        }
        if (l4HasChecksum && (inPseudoHeader || !partialChecksum)) {
            l4Sum = checksumUpdate(l4Sum, before, after);
        }
        std::memcpy(field, after.data(), after.size());
    };
    change(srcField, source.address.view(), true);
    change(dstField, destination.address.view(), true);
    change(l4, bytes16(source.port), false);
    change(l4 + 2, bytes16(destination.port), false);
    if (!l4HasChecksum) {
        return;
    }
    if (partialChecksum) {
        writeBigEndian(l4Check, std::uint16_t(~l4Sum));
        return;
    }
    if (info.transport == Transport::Udp && l4Sum == 0) {
        l4Sum = 0xffff;
    }
    writeBigEndian(l4Check, l4Sum);
}

std::size_t writeUdpPacket(std::span<std::uint8_t> out, const IpEndpoint& source,
                           const IpEndpoint& destination, std::span<const std::uint8_t> payload)
{
    const bool v4 = source.address.version == 4;
    const std::size_t ipHeader = v4 ? kIpv4MinHeader : kIpv6Header;
    const std::size_t udpLength = kUdpHeader + payload.size();
    const std::size_t total = ipHeader + udpLength;
    if (total > out.size() || udpLength > 0xffff) {
        return 0;
    }
    std::uint8_t* p = out.data();
    std::memset(p, 0, ipHeader + kUdpHeader);
    if (v4) {
        p[0] = 0x45;
        writeBigEndian(p + 2, std::uint16_t(total));
        writeBigEndian(p + 6, std::uint16_t(0x4000));  // don't fragment
        p[8] = 64;
        p[9] = std::uint8_t(Transport::Udp);
        std::memcpy(p + 12, source.address.bytes.data(), 4);
        std::memcpy(p + 16, destination.address.bytes.data(), 4);
        writeBigEndian(p + 10, checksumFinish(checksumAdd({p, kIpv4MinHeader})));
    } else {
        p[0] = 0x60;
        writeBigEndian(p + 4, std::uint16_t(udpLength));
        p[6] = std::uint8_t(Transport::Udp);
        p[7] = 64;
        std::memcpy(p + 8, source.address.bytes.data(), 16);
        std::memcpy(p + 24, destination.address.bytes.data(), 16);
    }
    std::uint8_t* udp = p + ipHeader;
    writeBigEndian(udp, source.port);
    writeBigEndian(udp + 2, destination.port);
    writeBigEndian(udp + 4, std::uint16_t(udpLength));
    std::memcpy(udp + kUdpHeader, payload.data(), payload.size());
    std::uint32_t sum =
        pseudoHeaderSum(source.address, destination.address, std::uint8_t(Transport::Udp), udpLength);
    std::uint16_t check = checksumFinish(checksumAdd({udp, udpLength}, sum));
    writeBigEndian(udp + 6, std::uint16_t(check == 0 ? 0xffff : check));
    return total;
}

std::size_t writeUdpUnreachable(std::span<std::uint8_t> out, const IpEndpoint& source,
                                const IpEndpoint& destination, std::span<const std::uint8_t> payload)
{
    const bool v4 = source.address.version == 4;
    const std::size_t ipHeader = v4 ? kIpv4MinHeader : kIpv6Header;
    constexpr std::size_t kIcmpHeader = 8;
    // ICMPv4 quotes the IP header and 8 bytes; ICMPv6 as much as keeps the answer within 1280 bytes.
    const std::size_t quoteLimit = v4 ? kIpv4MinHeader + kUdpHeader : 1280 - kIpv6Header - kIcmpHeader;
    std::array<std::uint8_t, 1280> original{};
    const std::size_t quoted =
        std::min(quoteLimit, writeUdpPacket(original, source, destination,
                                            payload.first(std::min(payload.size(), original.size() - 64))));
    const std::size_t icmpLength = kIcmpHeader + quoted;
    const std::size_t total = ipHeader + icmpLength;
    if (quoted == 0 || total > out.size())
        return 0;
    const std::uint8_t protocol = v4 ? 1 : 58;
    std::uint8_t* p = out.data();
    std::memset(p, 0, ipHeader + kIcmpHeader);
    if (v4) {
        p[0] = 0x45;
        writeBigEndian(p + 2, std::uint16_t(total));
        p[8] = 64;
        p[9] = protocol;
        std::memcpy(p + 12, destination.address.bytes.data(), 4);
        std::memcpy(p + 16, source.address.bytes.data(), 4);
        writeBigEndian(p + 10, checksumFinish(checksumAdd({p, kIpv4MinHeader})));
    } else {
        p[0] = 0x60;
        writeBigEndian(p + 4, std::uint16_t(icmpLength));
        p[6] = protocol;
        p[7] = 64;
        std::memcpy(p + 8, destination.address.bytes.data(), 16);
        std::memcpy(p + 24, source.address.bytes.data(), 16);
    }
    std::uint8_t* icmp = p + ipHeader;
    icmp[0] = v4 ? 3 : 1;  // destination unreachable
    icmp[1] = v4 ? 3 : 4;  // port unreachable
    std::memcpy(icmp + kIcmpHeader, original.data(), quoted);
    // ICMPv6 sums a pseudo-header too; ICMPv4 only its own bytes.
    const std::uint32_t sum =
        v4 ? 0 : pseudoHeaderSum(destination.address, source.address, protocol, icmpLength);
    writeBigEndian(icmp + 2, checksumFinish(checksumAdd({icmp, icmpLength}, sum)));
    return total;
}

}  // namespace tovra::engine::netstack
