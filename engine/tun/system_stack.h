#pragma once

// The "system stack": the kernel's own TCP serves the adapter's connections. A TCP packet from a program
// to D:p is rewritten to come from the adapter's peer address (the other host of its block) and a port
// of the NAT table, and to go to the adapter's own address and the port of an ordinary listening socket
// of the engine; the kernel's replies are rewritten back. The listener's accept then learns D:p from the
// table. UDP is not rewritten: datagrams go to a handler and replies are written as new packets.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "engine/tun/nat_table.h"
#include "engine/tun/tun_device.h"

namespace tovra::engine::netstack {

struct StackAddresses
{
    IpAddress adapter4, peer4, adapter6, peer6;
};

class SystemStack
{
public:
    // Called on the packet thread; must not block (copy what it needs and hand it on).
    using UdpHandler = std::function<void(const IpEndpoint& source, const IpEndpoint& destination,
                                          std::span<const std::uint8_t> payload)>;

    SystemStack(TunDevice& device, StackAddresses addresses, UdpHandler udp);

    // The ports the engine's listening sockets got on the adapter's addresses (0: none for that family).
    void setListenPorts(std::uint16_t port4, std::uint16_t port6);
    // Moves packets until the device stops.
    void run();
    // The flow behind a connection the listener accepted from `remote` (the peer address and a NAT port).
    std::optional<Flow> acceptedFlow(const IpEndpoint& remote);
    // Writes a UDP datagram from `source` to the program at `destination` into the adapter.
    void sendUdp(const IpEndpoint& source, const IpEndpoint& destination,
                 std::span<const std::uint8_t> payload);
    // Tells the program that its datagram from `source` to `destination` cannot go (ICMP port unreachable).
    void refuseUdp(const IpEndpoint& source, const IpEndpoint& destination,
                   std::span<const std::uint8_t> payload);

    // Handles one packet read from the adapter; public for tests that drive the stack without one.
    void handlePacket(std::span<std::uint8_t> packet);

private:
    void handleTcp(std::span<std::uint8_t> packet, const PacketInfo& info);

    TunDevice& _device;
    const StackAddresses _addresses;
    const UdpHandler _udp;
    NatTable _nat4;
    NatTable _nat6;
    std::atomic<std::uint16_t> _port4{0};
    std::atomic<std::uint16_t> _port6{0};
};

}  // namespace tovra::engine::netstack
