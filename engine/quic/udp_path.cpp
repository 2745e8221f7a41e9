#include "engine/quic/udp_path.h"

#include <array>
#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/result.h"
#include "engine/tun/tun_device.h"

namespace tovra::engine::quic {

UdpPath::UdpPath(asio::ip::udp::socket socket, asio::ip::address server, std::uint16_t port,
                 std::optional<HopPorts> hops, std::optional<Salamander> salamander)
    : _socket(std::move(socket)), _server(server), _port(port), _hops(std::move(hops)),
      _salamander(std::move(salamander))
{
}

Result<std::unique_ptr<UdpPath>> UdpPath::open(Executor executor, asio::ip::address server,
                                               std::uint16_t port, std::optional<HopPorts> hops,
                                               std::optional<Salamander> salamander)
{
    asio::ip::udp::socket socket(std::move(executor));
    const auto protocol = server.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6();
    error_code ec;
    socket.open(protocol, ec);
    if (!ec)
        socket.bind(asio::ip::udp::endpoint(protocol, 0), ec);
    if (!ec)
        socket.non_blocking(true, ec);
    if (ec)
        return Result<std::unique_ptr<UdpPath>>::failure("udp socket: " + ec.message());
    // The engine's own datagrams must not enter the engine's TUN adapter.
    netstack::markOwnSocket(socket.native_handle());
    return std::make_unique<UdpPath>(std::move(socket), server, port, std::move(hops), std::move(salamander));
}

asio::ip::udp::endpoint UdpPath::localEndpoint() const
{
    error_code ec;
    return _socket.local_endpoint(ec);
}

void UdpPath::send(std::span<const std::uint8_t> packet)
{
    const asio::ip::udp::endpoint to(_server, _port.load());
    error_code ignored;
    if (!_salamander) {
        _socket.send_to(asio::buffer(packet.data(), packet.size()), to, 0, ignored);
        return;
    }
    std::array<std::uint8_t, 2048> out;
    if (packet.size() + Salamander::kOverhead > out.size())
        return;
    const auto wire = std::span(out).first(packet.size() + Salamander::kOverhead);
    _salamander->obfuscate(packet, wire);
    _socket.send_to(asio::buffer(wire.data(), wire.size()), to, 0, ignored);
}

Task<Result<std::size_t>> UdpPath::receive(std::span<std::uint8_t> buffer)
{
    for (;;) {
        asio::ip::udp::endpoint sender;
        error_code ec;
        const std::size_t n =
            co_await _socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), sender,
                                                asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return Result<std::size_t>::failure("udp: " + ec.message());
        if (sender.address() != _server)
            continue;
        if (!_salamander)
            co_return n;
        const auto packet = buffer.first(n);
        if (const auto size = _salamander->reveal(packet)) {
            std::memmove(packet.data(), packet.data() + Salamander::kOverhead, *size);
            co_return *size;
        }
    }
}

void UdpPath::hop()
{
    if (_hops)
        _port = _hops->pick(_port.load());
}

void UdpPath::close()
{
    error_code ignored;
    _socket.close(ignored);
}

}  // namespace tovra::engine::quic
