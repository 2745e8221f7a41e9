#pragma once

// A TCP relay on loopback in front of a server that keeps what each client sent first: the view of a
// censor's box on the path. Threads of its own; every connection is closed when it goes.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_socket.h"

namespace tovra::test {

class RecordingRelay
{
public:
    explicit RecordingRelay(int serverPort, std::size_t keep = 16 * 1024)
        : _serverPort(serverPort), _keep(keep)
    {
        ::signal(SIGPIPE, SIG_IGN);
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        _port = bindLoopback(_fd);
        ::listen(_fd, 16);
        _accepting = std::thread([this] { acceptLoop(); });
    }
    ~RecordingRelay()
    {
        _stop = true;
        ::shutdown(_fd, SHUT_RDWR);
        _accepting.join();
        for (auto& t : _connections)
            t.join();
        ::close(_fd);
    }
    int port() const { return _port; }
    // The first bytes each client sent, one entry per connection in the order they came.
    std::vector<std::string> sent() const
    {
        std::lock_guard lock(_mutex);
        return _sent;
    }

private:
    void acceptLoop()
    {
        while (!_stop) {
            const int client = ::accept(_fd, nullptr, nullptr);
            if (client < 0)
                return;
            std::lock_guard lock(_mutex);
            _sent.emplace_back();
            _connections.emplace_back([this, client, index = _sent.size() - 1] { relay(client, index); });
        }
    }

    void relay(int client, std::size_t index)
    {
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(_serverPort));
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            std::vector<char> buf(64 * 1024);
            // A short timeout so that the relay's end is noticed; an end of one side is passed on as a
            // half-close, and the relay of the connection ends when both sides have ended.
            while (!_stop && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
                if (::poll(fds, 2, 100) <= 0)
                    continue;
                for (int from = 0; from < 2; ++from) {
                    if (fds[from].fd < 0 || !(fds[from].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    const int to = from == 0 ? server : client;
                    const ssize_t n = ::read(fds[from].fd, buf.data(), buf.size());
                    if (n <= 0) {
                        ::shutdown(to, SHUT_WR);
                        fds[from].fd = -1;
                        continue;
                    }
                    if (from == 0)
                        keep(index, buf.data(), static_cast<std::size_t>(n));
                    if (!writeAll(to, buf.data(), static_cast<std::size_t>(n)))
                        fds[0].fd = fds[1].fd = -1;
                }
            }
        }
        ::close(server);
        ::close(client);
    }

    void keep(std::size_t index, const char* data, std::size_t size)
    {
        std::lock_guard lock(_mutex);
        std::string& kept = _sent[index];
        kept.append(data, std::min(size, _keep - kept.size()));
    }

    static bool writeAll(int fd, const char* data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    int _serverPort;
    std::size_t _keep;
    int _fd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _accepting;
    mutable std::mutex _mutex;
    std::vector<std::string> _sent;
    std::vector<std::thread> _connections;
};

}  // namespace tovra::test
