#pragma once

#include <optional>
#include <string>

#include "engine/common/destination.h"
#include "engine/common/json_node.h"
#include "engine/quic/hop_ports.h"
#include "engine/quic/quic_connection.h"

namespace tovra::engine::hysteria {

// A "hysteria" outbound as configured: its server in "settings", the rest in streamSettings'
// "hysteriaSettings", "tlsSettings" and "finalmask" ("udp" masks, "quicParams").
struct Settings
{
    Destination server;
    std::string auth;
    std::uint64_t up = 0;  // bytes per second; zero: unknown
    std::uint64_t down = 0;
    std::optional<quic::HopPorts> hops;
    std::optional<std::string> salamander;
    TlsOptions tls;
    quic::QuicParams quic;
};

Settings parseSettings(const JsonNode& outbound);

// "100 mbps", "20 MB/s", "1g", or a number of Mbps; bytes per second. None when malformed.
std::optional<std::uint64_t> parseBandwidth(const std::string& text);

}  // namespace tovra::engine::hysteria
