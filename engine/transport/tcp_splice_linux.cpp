#include "engine/transport/tcp_splice.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/transport/tcp_stream.h"

namespace tovra::engine {

namespace {

// Room in the pipe: more bytes per call; pages are only lent by the socket, not copied.
constexpr int kPipeSize = 1 << 20;

// Each spliced direction holds a pipe, two descriptors beside the connection's two sockets. The soft
// limit is raised to the hard one once; a splice is set up only while at most half of it is in use, so
// new connections never run short of descriptors because of pipes.
rlim_t descriptorLimit()
{
    static const rlim_t limit = [] {
        rlimit r{};
        if (::getrlimit(RLIMIT_NOFILE, &r) != 0)
            return rlim_t{1024};
        if (r.rlim_cur < r.rlim_max) {
            rlimit raised = r;
            raised.rlim_cur = r.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                r = raised;
        }
        return r.rlim_cur;
    }();
    return limit;
}

class LinuxTcpSplice final : public TcpSplice
{
public:
    LinuxTcpSplice(TcpStream& from, TcpStream& to, int readEnd, int writeEnd)
        : _from(from), _to(to), _pipeOut(readEnd), _pipeIn(writeEnd)
    {
    }
    ~LinuxTcpSplice() override
    {
        ::close(_pipeOut);
        ::close(_pipeIn);
    }

    Task<std::size_t> run() override
    {
        std::size_t total = 0;
        for (;;) {
            // A socket that the other direction closed may already have its number reused.
            if (!_from.socket().is_open() || !_to.socket().is_open())
                co_return total;
            const ssize_t n = ::splice(_from.socket().native_handle(), nullptr, _pipeIn, nullptr, kPipeSize,
                                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n == 0) {
                co_await _to.shutdownWrite();
                co_return total;
            }
            if (n < 0) {
                if (errno != EAGAIN) {
                    fail();
                    co_return total;
                }
                if (!co_await wait(_from, asio::ip::tcp::socket::wait_read))
                    co_return total;
                continue;
            }
            // The pipe is emptied before the next read, so it never holds more than one read's bytes.
            for (auto inPipe = static_cast<std::size_t>(n); inPipe > 0;) {
                if (!_to.socket().is_open())
                    co_return total;
                const ssize_t m = ::splice(_pipeOut, nullptr, _to.socket().native_handle(), nullptr, inPipe,
                                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (m > 0) {
                    inPipe -= static_cast<std::size_t>(m);
                    total += static_cast<std::size_t>(m);
                } else if (m < 0 && errno == EAGAIN) {
                    if (!co_await wait(_to, asio::ip::tcp::socket::wait_write))
                        co_return total;
                } else {
                    fail();
                    co_return total;
                }
            }
        }
    }

private:
    Task<bool> wait(TcpStream& stream, asio::ip::tcp::socket::wait_type type)
    {
        error_code ec;
        co_await stream.socket().async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
        if (ec && ec != asio::error::operation_aborted)
            fail();
        co_return !ec;
    }

    void fail()
    {
        _from.close();
        _to.close();
    }

    TcpStream& _from;
    TcpStream& _to;
    int _pipeOut;
    int _pipeIn;
};

}  // namespace

std::unique_ptr<TcpSplice> TcpSplice::between(Stream& from, Stream& to)
{
    auto* source = dynamic_cast<TcpStream*>(&from);
    auto* sink = dynamic_cast<TcpStream*>(&to);
    if (!source || !sink)
        return nullptr;
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
        return nullptr;
    // Descriptors are handed out lowest first: the number tells how many are open.
    if (static_cast<rlim_t>(ends[1]) >= descriptorLimit() / 2) {
        ::close(ends[0]);
        ::close(ends[1]);
        return nullptr;
    }
    ::fcntl(ends[1], F_SETPIPE_SZ, kPipeSize);  // stays at the default size past the system's limit
    return std::make_unique<LinuxTcpSplice>(*source, *sink, ends[0], ends[1]);
}

}  // namespace tovra::engine
