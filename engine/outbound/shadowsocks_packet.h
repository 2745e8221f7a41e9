#pragma once

// Shadowsocks UDP, one datagram per packet, sealed and opened by a codec of the method's kind:
//
//     AEAD: [salt][sealed with the salt's session key and an all-zero nonce: SOCKS address | payload]
//     2022: sessions with packet counters (shadowsocks_packet_2022.cpp).
//
// A codec belongs to one flow (one socket to the server) and is used on its executor.

#include <memory>
#include <optional>
#include <vector>

#include "engine/common/destination.h"
#include "engine/outbound/shadowsocks_method.h"

namespace tovra::engine {

struct OpenedPacket
{
    Destination from;
    std::size_t at = 0;  // where the payload starts in the opened datagram
    std::size_t size = 0;
};

class ShadowsocksPacketCodec
{
public:
    virtual ~ShadowsocksPacketCodec() = default;
    // Writes the datagram that carries `payload` to `to` into out (replacing what it held); false when
    // the destination cannot be written.
    virtual bool seal(crypto::Bytes payload, const Destination& to, std::vector<std::uint8_t>& out) = 0;
    // Opens a datagram from the server in place. None for one to drop: someone else's, forged, replayed
    // or stale, as a server drops them.
    virtual std::optional<OpenedPacket> open(crypto::MutableBytes packet) = 0;
};

std::unique_ptr<ShadowsocksPacketCodec> makeShadowsocksPacketCodec(const ShadowsocksMethod& method,
                                                                   const ShadowsocksKeys& keys);
std::unique_ptr<ShadowsocksPacketCodec> makeShadowsocks2022PacketCodec(const ShadowsocksMethod& method,
                                                                       const ShadowsocksKeys& keys);

}  // namespace tovra::engine
