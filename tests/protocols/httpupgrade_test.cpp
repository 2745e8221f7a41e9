// The HTTP upgrade transport against a small server written here (v2ray 4.34 does not serve it).

#include <thread>

#include <gtest/gtest.h>

#include "engine/common/task_group.h"
#include "engine/transport/httpupgrade.h"
#include "engine/transport/tcp_stream.h"
#include "tests/engine/run_task.h"
#include "tests/support/loopback_socket.h"

namespace tovra::engine::test {
namespace {

// Answers one upgrade request with `answer`, then echoes what follows.
class UpgradeServer
{
public:
    explicit UpgradeServer(std::string answer) : _answer(std::move(answer))
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        _port = tovra::test::bindLoopback(_fd);
        ::listen(_fd, 1);
        _thread = std::thread([this] {
            const int c = ::accept(_fd, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            // What came after the head, then everything else, goes back as it is.
            const std::string rest = request.substr(request.find("\r\n\r\n") + 4);
            const std::string reply = _answer + rest;
            (void)::write(c, reply.data(), reply.size());
            for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;)
                (void)::write(c, buf, static_cast<std::size_t>(n));
            ::close(c);
        });
    }
    ~UpgradeServer()
    {
        ::shutdown(_fd, SHUT_RDWR);
        _thread.join();
        ::close(_fd);
    }
    int port() const { return _port; }
    std::string request;

private:
    std::string _answer;
    int _fd = -1;
    int _port = 0;
    std::thread _thread;
};

Task<std::string> upgradeAndEcho(int port, std::string text)
{
    TaskGroup tasks;
    std::vector<asio::ip::address> loopback;
    loopback.push_back(asio::ip::make_address("127.0.0.1"));
    auto raw = co_await connectTcp(loopback, static_cast<std::uint16_t>(port), tasks);
    if (!raw)
        co_return "connect: " + raw.error();
    StreamPtr stream = std::move(raw.value());
    auto upgraded = co_await openHttpUpgrade(std::move(stream), "/up", "peer.test");
    if (!upgraded)
        co_return upgraded.error();
    StreamPtr s = std::move(upgraded.value());
    co_await s->writeAll(asio::buffer(text));
    std::string back;
    std::vector<char> buf(1024);
    while (back.size() < text.size()) {
        const auto r = co_await s->readSome(asio::buffer(buf));
        if (r.ec)
            break;
        back.append(buf.data(), r.bytes);
    }
    s->close();
    co_return back;
}

TEST(HttpUpgrade, SendsTheUpgradeRequestAndThenCarriesBytesUnchanged)
{
    UpgradeServer server(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    EXPECT_EQ(runTask(upgradeAndEcho(server.port(), "payload after the upgrade")),
              "payload after the upgrade");
    EXPECT_EQ(server.request.rfind("GET /up HTTP/1.1\r\n", 0), 0u) << server.request;
    EXPECT_NE(server.request.find("\r\nHost: peer.test\r\n"), std::string::npos);
    EXPECT_NE(server.request.find("\r\nUpgrade: websocket\r\n"), std::string::npos);
}

TEST(HttpUpgrade, AnswerOtherThan101FailsTheDial)
{
    UpgradeServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(runTask(upgradeAndEcho(server.port(), "x")), "httpupgrade: the server answered HTTP 404");
}

}  // namespace
}  // namespace tovra::engine::test
