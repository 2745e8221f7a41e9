#pragma once

#include <chrono>

#include <boost/asio/ip/tcp.hpp>

#include "engine/common/destination.h"
#include "engine/common/resolver.h"
#include "engine/common/result.h"
#include "engine/stream.h"

namespace tovra::engine {

class TaskGroup;

// A Stream over a connected TCP socket. Errors come back as values; end of stream is asio::error::eof.
class TcpStream final : public Stream
{
public:
    explicit TcpStream(asio::ip::tcp::socket socket);

    Executor executor() override { return _socket.get_executor(); }
    Task<IoResult> readSome(asio::mutable_buffer buffer) override;
    Task<IoResult> writeAll(asio::const_buffer buffer) override;
    Task<error_code> shutdownWrite() override;
    void close() override;

    asio::ip::tcp::socket& socket() { return _socket; }

private:
    asio::ip::tcp::socket _socket;
};

inline constexpr std::chrono::seconds kConnectLimit{10};

// Connects to the first address that answers, each attempt limited to `limit`, on the caller's executor
// (its I/O loop). Closing `tasks` aborts the attempt.
Task<Result<StreamPtr>> connectTcp(const std::vector<asio::ip::address>& addresses, std::uint16_t port,
                                   TaskGroup& tasks, std::chrono::milliseconds limit = kConnectLimit);
// Resolves a domain destination with `resolver` (IPv4 first, then IPv6), then connects.
Task<Result<StreamPtr>> connectTcp(const Destination& destination, Resolver& resolver, TaskGroup& tasks,
                                   std::chrono::milliseconds limit = kConnectLimit);

}  // namespace tovra::engine
