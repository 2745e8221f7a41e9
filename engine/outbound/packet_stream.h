#pragma once

// Datagrams carried inside one proxy stream (Trojan, VLESS and VMess UDP). A framing turns a datagram
// into stream bytes and finds datagrams in what arrives; with no framing, the stream below keeps
// datagram boundaries itself (one write is one datagram, one read gives one).

#include <memory>
#include <vector>

#include "engine/common/packet.h"
#include "engine/crypto/aead.h"

namespace tovra::engine {

class PacketFraming
{
public:
    struct DecodeResult
    {
        enum Kind {
            incomplete,
            packet,
            malformed,
        } kind = incomplete;
        Destination from;  // unset: the flow's destination
        std::size_t payloadAt = 0;
        std::size_t payloadSize = 0;

        static DecodeResult malformedInput()
        {
            DecodeResult r;
            r.kind = malformed;
            return r;
        }
        static DecodeResult packetAt(std::size_t at, std::size_t size, Destination from = {})
        {
            DecodeResult r;
            r.kind = packet;
            r.from = std::move(from);
            r.payloadAt = at;
            r.payloadSize = size;
            return r;
        }
    };

    virtual ~PacketFraming() = default;
    // Appends one datagram to `out`; false when it cannot be framed (too large, name too long).
    virtual bool encode(std::vector<std::uint8_t>& out, crypto::Bytes payload, const Destination& to) = 0;
    virtual DecodeResult decode(crypto::Bytes in) = 0;
};

PacketConnPtr makePacketStream(StreamPtr stream, std::unique_ptr<PacketFraming> framing, Destination flow);

}  // namespace tovra::engine
