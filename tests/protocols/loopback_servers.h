#pragma once

// Loopback echo servers (TCP and UDP) on threads of their own, for round trips through a proxy.

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/loopback_socket.h"

namespace tovra::test {

class EchoServer
{
public:
    explicit EchoServer(bool udp) : _udp(udp)
    {
        _fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
        _port = tovra::test::bindLoopback(_fd);
        if (!udp)
            ::listen(_fd, 64);
        _thread = std::thread([this] { _udp ? serveUdp() : serveTcp(); });
    }
    ~EchoServer()
    {
        _stop = true;
        _thread.join();
        for (auto& t : _connections)
            t.join();
        ::close(_fd);
    }
    int port() const { return _port; }

private:
    bool waitReadable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        while (!_stop)
            if (::poll(&p, 1, 50) > 0)
                return true;
        return false;
    }
    void serveTcp()
    {
        while (waitReadable(_fd)) {
            const int c = ::accept(_fd, nullptr, nullptr);
            if (c < 0)
                continue;
            _connections.emplace_back([this, c] {
                std::vector<char> buf(64 * 1024);
                while (waitReadable(c)) {
                    const ssize_t n = ::read(c, buf.data(), buf.size());
                    if (n <= 0)
                        break;
                    for (ssize_t off = 0; off < n;) {
                        const ssize_t w = ::write(c, buf.data() + off, static_cast<std::size_t>(n - off));
                        if (w <= 0)
                            break;
                        off += w;
                    }
                }
                ::shutdown(c, SHUT_WR);
                ::close(c);
            });
        }
    }
    void serveUdp()
    {
        std::vector<char> buf(64 * 1024);
        while (waitReadable(_fd)) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0)
                ::sendto(_fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                         len);
        }
    }

    bool _udp;
    int _fd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;
    std::vector<std::thread> _connections;
};

}  // namespace tovra::test
