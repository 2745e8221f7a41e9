#include "engine/transport/udp_conn.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/tun/tun_device.h"

namespace tovra::engine {
namespace {

class UdpConn final : public PacketConn
{
public:
    UdpConn(asio::ip::udp::socket socket, Resolver& resolver, IpFamilies families)
        : _socket(std::move(socket)), _resolver(&resolver), _families(families),
          _dualStack(_socket.local_endpoint().address().is_v6())
    {
    }

    Executor executor() override { return _socket.get_executor(); }

    Task<error_code> sendTo(asio::const_buffer payload, const Destination& to) override
    {
        asio::ip::address ip = to.ip;
        if (to.isDomain()) {
            if (to.domain != _lastName) {
                auto addresses = co_await _resolver->resolve(to.domain, _families);
                if (!addresses || addresses.value().empty())
                    co_return make_error_code(asio::error::host_not_found);
                _lastName = to.domain;
                _lastIp = addresses.value().front();
            }
            ip = _lastIp;
        }
        if (ip.is_v4() && _dualStack)
            ip = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4());
        error_code ec;
        co_await _socket.async_send_to(payload, asio::ip::udp::endpoint(ip, to.port),
                                       asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    Task<IoResult> receiveFrom(asio::mutable_buffer buffer, Destination& from) override
    {
        asio::ip::udp::endpoint sender;
        error_code ec;
        std::size_t n = co_await _socket.async_receive_from(buffer, sender,
                                                            asio::redirect_error(asio::use_awaitable, ec));
        if (!ec)
            from = Destination::fromIp(sender.address(), sender.port(), Network::udp);
        co_return IoResult{ec, n};
    }

    void close() override
    {
        error_code ignored;
        _socket.close(ignored);
    }

private:
    asio::ip::udp::socket _socket;
    Resolver* _resolver;
    IpFamilies _families;
    bool _dualStack;
    std::string _lastName;
    asio::ip::address _lastIp;
};

}  // namespace

Result<PacketConnPtr> openUdp(Executor executor, Resolver& resolver, IpFamilies families)
{
    asio::ip::udp::socket socket(executor);
    error_code ec;
    socket.open(asio::ip::udp::v6(), ec);
    if (!ec)
        socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec)
        socket.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), 0), ec);
    if (ec) {
        error_code ignored;
        socket.close(ignored);
        socket.open(asio::ip::udp::v4(), ec);
        if (!ec)
            socket.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), ec);
    }
    if (ec)
        return Result<PacketConnPtr>::failure("udp socket: " + ec.message());
    // The engine's own datagrams must not enter the engine's TUN adapter.
    netstack::markOwnSocket(socket.native_handle());
    return PacketConnPtr(std::make_unique<UdpConn>(std::move(socket), resolver, families));
}

}  // namespace tovra::engine
