#include "engine/transport/tcp_stream.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/common/deadline.h"
#include "engine/common/task_group.h"
#include "engine/tun/tun_device.h"

namespace tovra::engine {

TcpStream::TcpStream(asio::ip::tcp::socket socket) : _socket(std::move(socket)) {}

Task<IoResult> TcpStream::readSome(asio::mutable_buffer buffer)
{
    error_code ec;
    std::size_t n = co_await _socket.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    co_return IoResult{ec, n};
}

Task<IoResult> TcpStream::writeAll(asio::const_buffer buffer)
{
    error_code ec;
    std::size_t n =
        co_await asio::async_write(_socket, buffer, asio::redirect_error(asio::use_awaitable, ec));
    co_return IoResult{ec, n};
}

Task<error_code> TcpStream::shutdownWrite()
{
    error_code ec;
    _socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return ec;
}

void TcpStream::close()
{
    error_code ignored;
    _socket.close(ignored);
}

Task<Result<StreamPtr>> connectTcp(const std::vector<asio::ip::address>& addresses, std::uint16_t port,
                                   TaskGroup& tasks, std::chrono::milliseconds limit)
{
    auto executor = co_await asio::this_coro::executor;
    std::string lastError = "no address";
    for (const auto& address : addresses) {
        asio::ip::tcp::socket socket(executor);
        asio::ip::tcp::endpoint endpoint(address, port);
        error_code ec;
        {
            auto closeHook = tasks.onClose(executor, [&socket] {
                error_code ignored;
                socket.close(ignored);
            });
            Deadline deadline(executor, limit, [&socket] {
                error_code ignored;
                socket.close(ignored);
            });
            socket.open(endpoint.protocol(), ec);
            if (!ec) {
                // The engine's own connections must not enter the engine's TUN adapter.
                netstack::markOwnSocket(socket.native_handle());
                co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
            }
            if (deadline.expired())
                ec = asio::error::timed_out;
        }
        if (tasks.closing())
            co_return Result<StreamPtr>::failure("instance closed");
        if (!ec) {
            socket.set_option(asio::ip::tcp::no_delay(true), ec);
            co_return StreamPtr(std::make_unique<TcpStream>(std::move(socket)));
        }
        lastError = "connect " + Destination::fromIp(address, port).text() + ": " + ec.message();
    }
    co_return Result<StreamPtr>::failure(lastError);
}

Task<Result<StreamPtr>> connectTcp(const Destination& destination, Resolver& resolver, TaskGroup& tasks,
                                   std::chrono::milliseconds limit)
{
    if (!destination.isDomain()) {
        std::vector<asio::ip::address> one{destination.ip};
        co_return co_await connectTcp(one, destination.port, tasks, limit);
    }
    auto addresses = co_await resolver.resolve(destination.domain, IpFamilies::both);
    if (!addresses)
        co_return Result<StreamPtr>::failure(addresses.error());
    co_return co_await connectTcp(addresses.value(), destination.port, tasks, limit);
}

}  // namespace tovra::engine
