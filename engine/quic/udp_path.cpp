#include "engine/quic/udp_path.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/result.h"
#include "engine/quic/udp_send.h"
#include "engine/tun/tun_device.h"

namespace tovra::engine::quic {
namespace {

// Room for a burst at full speed: a small default buffer drops what arrives while the loop is busy.
constexpr int kSocketBuffer = 4 << 20;

}  // namespace

UdpPath::UdpPath(asio::ip::udp::socket socket, asio::ip::address server, std::uint16_t port,
                 std::optional<HopPorts> hops, std::optional<Salamander> salamander)
    : _socket(std::move(socket)), _server(server), _port(port), _hops(std::move(hops)),
      _salamander(std::move(salamander)), _receiver(_socket, true)
{
    _sizes.reserve(kBatch);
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
    error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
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

std::span<std::uint8_t> UdpPath::room(std::size_t size)
{
    return std::span(_queued).subspan(_committed + overhead(), std::min(size, kMaxWirePacket - overhead()));
}

void UdpPath::queue(std::size_t size)
{
    const std::size_t wire = overhead() + size;
    if (_salamander) {
        const auto out = std::span(_queued).subspan(_committed, wire);
        _salamander->obfuscate(out.subspan(overhead()), out);
    }
    _committed += wire;
    _sizes.push_back(static_cast<std::uint16_t>(wire));
    if (_sizes.size() == kBatch)
        flush();
}

void UdpPath::flush()
{
    if (!_sizes.empty())
        sendPackets(_socket, serverEndpoint(), std::span(_queued).first(_committed), _sizes);
    _committed = 0;
    _sizes.clear();
}

std::optional<std::span<std::uint8_t>> UdpPath::accept(const UdpReceiver::Packet& packet) const
{
    if (packet.sender.address() != _server)
        return std::nullopt;
    if (!_salamander)
        return packet.data;
    // Each datagram carries its own salt, so each is revealed on its own, coalesced or not.
    const auto size = _salamander->reveal(packet.data);
    if (!size)
        return std::nullopt;
    std::memmove(packet.data.data(), packet.data.data() + Salamander::kOverhead, *size);
    return packet.data.first(*size);
}

Task<Result<std::span<std::span<std::uint8_t>>>> UdpPath::receive()
{
    for (;;) {
        if (const auto batch = receiveNow(); !batch.empty())
            co_return batch;
        error_code ec;
        co_await _socket.async_wait(asio::socket_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return Result<std::span<std::span<std::uint8_t>>>::failure("udp: " + ec.message());
    }
}

std::span<std::span<std::uint8_t>> UdpPath::receiveNow()
{
    _accepted.clear();
    for (const auto& packet : _receiver.readNow())
        if (const auto data = accept(packet))
            _accepted.push_back(*data);
    return _accepted;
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
