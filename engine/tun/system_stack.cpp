#include "engine/tun/system_stack.h"

#include <vector>

namespace tovra::engine::netstack {

namespace {

using namespace std::chrono_literals;

// NAT ports: a range well away from the kernel's ephemeral ports (which the peer address never uses
// anyway, as it is not a local address); 32768 connections at once per address family.
constexpr std::uint16_t kFirstNatPort = 16384;
constexpr std::uint16_t kNatPorts = 32768;
constexpr auto kTcpIdle = 30min;
constexpr auto kTcpLinger = 30s;
constexpr std::size_t kMaxPacket = 65535;

}  // namespace

SystemStack::SystemStack(TunDevice& device, StackAddresses addresses, UdpHandler udp)
    : _device(device), _addresses(addresses), _udp(std::move(udp)),
      _nat4(kFirstNatPort, kNatPorts, kTcpIdle, kTcpLinger),
      _nat6(kFirstNatPort, kNatPorts, kTcpIdle, kTcpLinger)
{
}

void SystemStack::setListenPorts(std::uint16_t port4, std::uint16_t port6)
{
    _port4 = port4;
    _port6 = port6;
}

void SystemStack::run()
{
    std::vector<std::uint8_t> buffer(kMaxPacket);
    for (;;) {
        const std::size_t n = _device.read(buffer);
        if (n == 0) {
            return;
        }
        handlePacket({buffer.data(), n});
    }
}

void SystemStack::handlePacket(std::span<std::uint8_t> packet)
{
    const auto info = parsePacket(packet);
    if (!info) {
        return;
    }
    if (info->transport == Transport::Udp) {
        _udp(info->source, info->destination,
             packet.subspan(info->payloadOffset, info->size - info->payloadOffset));
        return;
    }
    handleTcp(packet, *info);
}

void SystemStack::handleTcp(std::span<std::uint8_t> packet, const PacketInfo& info)
{
    const bool v4 = info.source.address.version == 4;
    NatTable& nat = v4 ? _nat4 : _nat6;
    const IpAddress& adapter = v4 ? _addresses.adapter4 : _addresses.adapter6;
    const IpAddress& peer = v4 ? _addresses.peer4 : _addresses.peer6;
    const std::uint16_t listenPort = v4 ? _port4.load() : _port6.load();
    if (listenPort == 0) {
        return;
    }
    const auto now = NatTable::Clock::now();
    const std::uint8_t flags = info.tcpFlags;

    if (info.destination.address == peer && info.source.address == adapter &&
        info.source.port == listenPort) {
        // The kernel's side of a rewritten connection: back to the program, as if from D:p.
        const std::uint16_t natPort = info.destination.port;
        const auto flow = nat.flowOf(natPort, now);
        if (!flow) {
            return;
        }
        if (flags & tcpflag::Rst) {
            nat.noteReset(natPort, now);
        } else if (flags & tcpflag::Fin) {
            nat.noteFin(natPort, 1, now);
        }
        rewritePacket(packet, info, flow->destination, flow->source, _device.lastReadChecksumPartial());
    } else {
        const Flow flow{info.source, info.destination};
        const bool opening = (flags & (tcpflag::Syn | tcpflag::Ack | tcpflag::Rst)) == tcpflag::Syn;
        const auto natPort = opening ? nat.findOrAdd(flow, now) : nat.find(flow, now);
        if (!natPort) {
            return;  // unknown flow, or no port free: the program's TCP gives up as on a dead link
        }
        if (flags & tcpflag::Rst) {
            nat.noteReset(*natPort, now);
        } else if (flags & tcpflag::Fin) {
            nat.noteFin(*natPort, 0, now);
        }
        rewritePacket(packet, info, IpEndpoint{peer, *natPort}, IpEndpoint{adapter, listenPort},
                      _device.lastReadChecksumPartial());
    }
    _device.writeBack(packet.first(info.size));
}

std::optional<Flow> SystemStack::acceptedFlow(const IpEndpoint& remote)
{
    const bool v4 = remote.address.version == 4;
    if (remote.address != (v4 ? _addresses.peer4 : _addresses.peer6)) {
        return std::nullopt;
    }
    return (v4 ? _nat4 : _nat6).flowOf(remote.port, NatTable::Clock::now());
}

void SystemStack::sendUdp(const IpEndpoint& source, const IpEndpoint& destination,
                          std::span<const std::uint8_t> payload)
{
    thread_local std::vector<std::uint8_t> buffer(kMaxPacket + 64);
    const std::size_t n = writeUdpPacket(buffer, source, destination, payload);
    if (n > 0) {
        _device.write({buffer.data(), n});
    }
}

void SystemStack::refuseUdp(const IpEndpoint& source, const IpEndpoint& destination,
                            std::span<const std::uint8_t> payload)
{
    thread_local std::vector<std::uint8_t> buffer(kMaxPacket + 64);
    const std::size_t n = writeUdpUnreachable(buffer, source, destination, payload);
    if (n > 0) {
        _device.write({buffer.data(), n});
    }
}

}  // namespace tovra::engine::netstack
