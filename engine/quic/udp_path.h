#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/ip/udp.hpp>

#include "engine/engine.h"
#include "engine/quic/hop_ports.h"
#include "engine/quic/salamander.h"

namespace tovra::engine::quic {

// The one UDP socket of a QUIC connection (the engine's own: it skips the TUN adapter), with its
// per-packet obfuscation and the server port that changes when hopping. QUIC is told of one fixed
// path; which server port a packet goes to is decided here.
class UdpPath
{
public:
    static Result<std::unique_ptr<UdpPath>> open(Executor executor, asio::ip::address server,
                                                 std::uint16_t port, std::optional<HopPorts> hops,
                                                 std::optional<Salamander> salamander);

    std::size_t overhead() const { return _salamander ? Salamander::kOverhead : 0; }
    asio::ip::udp::endpoint localEndpoint() const;
    asio::ip::udp::endpoint serverEndpoint() const { return {_server, _port}; }
    const std::optional<HopPorts>& hops() const { return _hops; }

    // Thread-safe (a plain non-blocking send); a full socket buffer drops the packet, as the network may.
    void send(std::span<const std::uint8_t> packet);
    // On the socket's executor: one packet from the server, revealed; other senders are skipped.
    Task<Result<std::size_t>> receive(std::span<std::uint8_t> buffer);
    // The next server port of the hopping list.
    void hop();
    void close();

    UdpPath(asio::ip::udp::socket socket, asio::ip::address server, std::uint16_t port,
            std::optional<HopPorts> hops, std::optional<Salamander> salamander);

private:
    asio::ip::udp::socket _socket;
    asio::ip::address _server;
    std::atomic<std::uint16_t> _port;
    std::optional<HopPorts> _hops;
    std::optional<Salamander> _salamander;
};

}  // namespace tovra::engine::quic
