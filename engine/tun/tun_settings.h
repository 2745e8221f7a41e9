#pragma once

// What the TUN inbound's "settings" ask of the adapter and of the system around it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/tun/ip_packet.h"

namespace tovra::engine::netstack {

struct IpPrefix
{
    IpAddress address;
    int length = 0;

    // "172.19.0.1/30", "::/0"; none when malformed.
    static std::optional<IpPrefix> parse(const std::string& text);
    std::string toString() const;
    bool operator==(const IpPrefix&) const = default;
};

struct TunSettings
{
    std::string name = "tunnel0";
    std::string desc;
    int mtu = 1500;
    // The adapter's IPv4 address and block; the block's next address is the rewrite's peer.
    IpPrefix gateway4;
    // A private IPv6 block used the same way, so IPv6 programs get a path too.
    IpPrefix gateway6;
    std::vector<IpAddress> dns;           // queries to these addresses (port 53) go to the engine's DNS
    std::vector<IpPrefix> routes;         // "autoSystemRoutingTable": sent into the adapter
    bool blockDnsLeak = false;            // "autoSystemWfpBlockLeak" "dns"
    bool blockMisconfiguredLeak = false;  // "autoSystemWfpBlockLeak" "misconfigtun"
};

// The rewrite's peer address: the other host of the adapter's /30 (/126) block, or the next address
// of a larger block.
IpAddress peerAddress(const IpPrefix& gateway);

// The routes the adapter takes: those of IPv6 only when it got its IPv6 address. The others stay in
// `routes` for the leak blocking, so that IPv6 the adapter cannot carry is dropped, not sent around it.
std::vector<IpPrefix> carriedRoutes(const TunSettings& settings, bool adapterHasIpv6);

// The mark the engine puts on its own sockets while system routes are up, so its traffic goes out the
// way it went before the adapter existed; also the number of our routing table and rule.
inline constexpr std::uint32_t kTovraRouteMark = 0x7460;

}  // namespace tovra::engine::netstack
