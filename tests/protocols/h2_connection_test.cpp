// The HTTP/2 layer against a real HTTP/2 server (nginx, prior knowledge on loopback): a 64 MiB download
// through small receive windows, and a GOAWAY after a few requests (nginx's "keepalive_requests").

#include <gtest/gtest.h>

#include "engine/common/task_group.h"
#include "engine/transport/h2/h2_pool.h"
#include "engine/transport/tcp_stream.h"
#include "tests/engine/run_task.h"
#include "tests/protocols/engine_client.h"
#include "tests/protocols/peers.h"

namespace tovra::engine::test {
namespace {

using namespace tovra::test;

constexpr int kRequestsPerConnection = 3;

// nginx serving the peers' www folder over HTTP/2 without TLS; /conn answers the connection's number.
class H2Server
{
public:
    static H2Server* get(const Peers& peers)
    {
        static std::unique_ptr<H2Server> server = [&] {
            auto s = std::make_unique<H2Server>();
            const auto dir = peers.dir.path();
            s->process = startServer(
                "nginx-h2", dir / "nginx-h2.log",
                [&] {
                    s->port = freePort();
                    const std::string conf =
                        "worker_processes 1;\npid " + (dir / "nginx-h2.pid").string() + ";\nerror_log " +
                        (dir / "logs/h2.err").string() +
                        " warn;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                        "  client_body_temp_path " +
                        (dir / "tmp/h2body").string() +
                        ";\n"
                        "  keepalive_requests " +
                        std::to_string(kRequestsPerConnection) +
                        ";\n"
                        "  server {\n    listen 127.0.0.1:" +
                        std::to_string(s->port) +
                        " http2;\n"
                        "    root " +
                        (dir / "www").string() +
                        ";\n"
                        "    location = /conn { default_type text/plain; return 200 \"$connection\"; }\n  "
                        "}\n}\n";
                    writeFile(dir / "nginx-h2.conf", conf);
                    return std::vector<std::string>{
                        "nginx",      "-e", (dir / "logs/h2.err").string(),   "-p",
                        dir.string(), "-c", (dir / "nginx-h2.conf").string(), "-g",
                        "daemon off;"};
                },
                [&] { return std::vector<int>{s->port}; });
            return s;
        }();
        return server.get();
    }
    int port = 0;
    std::unique_ptr<ChildProcess> process;
};

class H2Layer : public WithPeers<>
{
protected:
    void SetUp() override
    {
        WithPeers::SetUp();
        if (!IsSkipped())
            server = H2Server::get(*peers);
    }
    H2Server* server = nullptr;
};

Task<Result<StreamPtr>> connectTo(int port, TaskGroup& tasks)
{
    std::vector<asio::ip::address> loopback;
    loopback.push_back(asio::ip::make_address("127.0.0.1"));
    co_return co_await connectTcp(loopback, static_cast<std::uint16_t>(port), tasks);
}

H2Request get(const std::string& path)
{
    H2Request r;
    r.method = "GET";
    r.scheme = "http";
    r.authority = "peer.test";
    r.path = path;
    r.body = "";
    return r;
}

struct Body
{
    std::string error;
    int status = 0;
    std::string text;  // small bodies
    std::size_t size = 0;
    std::string sha256;
};

Task<Body> readBody(H2Stream& s)
{
    Body b;
    auto head = co_await s.response();
    if (!head) {
        b.error = head.error();
        co_return b;
    }
    b.status = head.value().status;
    std::string all;
    std::vector<char> buf(16 * 1024);
    for (;;) {
        const auto r = co_await s.readSome(asio::buffer(buf));
        if (r.ec) {
            if (r.ec != asio::error::eof)
                b.error = r.ec.message();
            break;
        }
        all.append(buf.data(), r.bytes);
    }
    b.size = all.size();
    b.sha256 = sha256Hex(all);
    if (all.size() < 100)
        b.text = all;
    co_return b;
}

TEST_F(H2Layer, LargeDownloadsThroughSmallWindowsArriveIntact)
{
    TaskGroup tasks;
    const auto [a, b] = runTask(
        [](int port, TaskGroup& tasks) -> Task<std::pair<Body, Body>> {
            H2Settings small;
            small.streamWindow = 64 * 1024;
            small.connectionWindow = 96 * 1024;
            auto raw = co_await connectTo(port, tasks);
            auto c = co_await H2Connection::start(std::move(raw.value()), small, tasks);
            if (!c)
                co_return std::pair{Body{c.error(), 0, {}, 0, {}}, Body{c.error(), 0, {}, 0, {}}};
            // Two at once on one connection, read one after the other: the second waits in its own window
            // without holding back the first.
            auto first = co_await c.value()->open(get("/blob"));
            auto second = co_await c.value()->open(get("/blob"));
            const Body one = co_await readBody(*first.value());
            const Body two = co_await readBody(*second.value());
            c.value()->close();
            co_return std::pair{one, two};
        }(server->port, tasks),
        std::chrono::seconds(60));
    tasks.close();
    for (const Body& body : {a, b}) {
        EXPECT_EQ(body.error, "");
        EXPECT_EQ(body.status, 200);
        EXPECT_EQ(body.size, kBlobSize);
        EXPECT_EQ(body.sha256, peers->blobSha256);
    }
}

TEST_F(H2Layer, AfterGoawayNewRequestsGoToANewConnectionAndRunningOnesFinish)
{
    struct Seen
    {
        std::vector<std::string> connections;
        Body running;
    };
    TaskGroup tasks;
    const Seen seen = runTask(
        [](int port, TaskGroup& tasks) -> Task<Seen> {
            Seen s;
            {
                H2Pool pool({}, {}, tasks);
                H2Pool::Connect connect = [port, &tasks] { return connectTo(port, tasks); };
                // The blob stays open while the connection reaches its last request and gets GOAWAY.
                auto lease = co_await pool.acquire(connect);
                auto blob = co_await lease.value()->open(get("/blob"));
                for (int i = 0; i < kRequestsPerConnection + 1; ++i) {
                    auto next = co_await pool.acquire(connect);
                    if (!next) {
                        s.connections.push_back(next.error());
                        continue;
                    }
                    auto conn = co_await next.value()->open(get("/conn"));
                    if (!conn) {
                        s.connections.push_back(conn.error());
                        continue;
                    }
                    const Body b = co_await readBody(*conn.value());
                    s.connections.push_back(b.error.empty() ? b.text : b.error);
                }
                s.running = co_await readBody(*blob.value());
            }
            co_return s;
        }(server->port, tasks),
        std::chrono::seconds(60));
    tasks.close();
    ASSERT_EQ(seen.connections.size(), 4u);
    // Requests 2 and 3 share the blob's connection; after its GOAWAY the rest use a new one.
    EXPECT_EQ(seen.connections[0], seen.connections[1]);
    EXPECT_NE(seen.connections[2], seen.connections[1]);
    EXPECT_EQ(seen.connections[2], seen.connections[3]);
    EXPECT_EQ(seen.running.error, "");
    EXPECT_EQ(seen.running.size, kBlobSize);
    EXPECT_EQ(seen.running.sha256, peers->blobSha256);
}

}  // namespace
}  // namespace tovra::engine::test
