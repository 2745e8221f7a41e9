#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "engine/engine.h"
#include "engine/quic/hop_ports.h"
#include "engine/quic/salamander.h"
#include "engine/quic/udp_receive.h"

namespace tovra::engine::quic {

// The one UDP socket of a QUIC connection (the engine's own: it skips the TUN adapter), with its
// per-packet obfuscation and the server port that changes when hopping. QUIC is told of one fixed
// path; which server port a packet goes to is decided here. Outgoing packets are queued into one buffer
// and sent together; the queue is used under its connection's lock.
class UdpPath
{
public:
    static constexpr std::size_t kBatch = 32;
    static constexpr std::size_t kMaxWirePacket = 2048;

    static Result<std::unique_ptr<UdpPath>> open(Executor executor, asio::ip::address server,
                                                 std::uint16_t port, std::optional<HopPorts> hops,
                                                 std::optional<Salamander> salamander);

    std::size_t overhead() const { return _salamander ? Salamander::kOverhead : 0; }
    asio::ip::udp::endpoint localEndpoint() const;
    asio::ip::udp::endpoint serverEndpoint() const { return {_server, _port}; }
    const std::optional<HopPorts>& hops() const { return _hops; }

    // Room for the next queued packet, `size` bytes at most (what obfuscation adds is kept aside).
    std::span<std::uint8_t> room(std::size_t size);
    // The packet written to room() is `size` bytes: queued, and the queue sent once full.
    void queue(std::size_t size);
    // Sends what is queued (non-blocking; a full socket buffer drops packets, as the network may).
    void flush();
    // On the socket's executor: the next batch of packets from the server, each revealed; other
    // senders are skipped. Valid until the next receive.
    Task<Result<std::span<std::span<std::uint8_t>>>> receive();
    // Without waiting: the batch already received; empty when none.
    std::span<std::span<std::uint8_t>> receiveNow();
    // The next server port of the hopping list.
    void hop();
    void close();

    UdpPath(asio::ip::udp::socket socket, asio::ip::address server, std::uint16_t port,
            std::optional<HopPorts> hops, std::optional<Salamander> salamander);

private:
    // The packet once it is the server's and revealed; none for anything else.
    std::optional<std::span<std::uint8_t>> accept(const UdpReceiver::Packet& packet) const;

    asio::ip::udp::socket _socket;
    asio::ip::address _server;
    std::atomic<std::uint16_t> _port;
    std::optional<HopPorts> _hops;
    std::optional<Salamander> _salamander;
    std::vector<std::uint8_t> _queued = std::vector<std::uint8_t>(kBatch * kMaxWirePacket);
    std::size_t _committed = 0;  // bytes of _queued holding queued packets
    std::vector<std::uint16_t> _sizes;
    UdpReceiver _receiver;
    std::vector<std::span<std::uint8_t>> _accepted;
};

}  // namespace tovra::engine::quic
