// Throughput of a client → SOCKS inbound → freedom → local sink, against the same client writing
// straight to the sink over loopback. Prints MB/s of both and their ratio (medians of several rounds).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "engine/common/stream_util.h"
#include "engine/engine.h"
#include "tests/engine/local_servers.h"
#include "tests/support/process.h"

using namespace tovra::engine;
namespace asio = boost::asio;

namespace {

constexpr std::size_t kChunk = 256 * 1024;

// Sends `total` bytes on a connected socket, half-closes, and waits for the far end to close.
double pump(asio::ip::tcp::socket& socket, std::size_t total)
{
    std::string chunk(kChunk, 'x');
    auto start = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < total; sent += kChunk)
        asio::write(socket, asio::buffer(chunk));
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    char c;
    error_code ec;
    socket.read_some(asio::buffer(&c, 1), ec);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return double(total) / seconds / 1e6;
}

double direct(std::uint16_t sinkPort, std::size_t total)
{
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), sinkPort});
    return pump(socket, total);
}

double throughSocks(std::uint16_t socksPort, std::uint16_t sinkPort, std::size_t total)
{
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), socksPort});
    std::uint8_t reply[10];
    asio::write(socket, asio::buffer("\x05\x01\x00", 3));
    asio::read(socket, asio::buffer(reply, 2));
    std::string request("\x05\x01\x00", 3);
    appendSocksAddress(request, Destination::parse("127.0.0.1", sinkPort));
    asio::write(socket, asio::buffer(request));
    asio::read(socket, asio::buffer(reply, 10));
    if (reply[1] != 0) {
        std::fprintf(stderr, "socks refused: %d\n", reply[1]);
        std::exit(1);
    }
    return pump(socket, total);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::size_t total = mib * 1024 * 1024;

    test::TcpEchoServer sink(true);
    int socksPort = tovra::test::freePort();
    auto config = loadConfig(R"({"log": {"loglevel": "none"},
        "inbounds": [{"protocol": "socks", "listen": "127.0.0.1", "port": )" +
                             std::to_string(socksPort) + R"(}],
        "outbounds": [{"protocol": "freedom"}]})");
    auto instance = createInstance(config.value());
    if (!instance || !startInstance(*instance.value()).empty()) {
        std::fprintf(stderr, "instance did not start\n");
        return 1;
    }

    std::vector<double> directRuns, relayRuns;
    for (int i = 0; i < rounds; ++i) {
        directRuns.push_back(direct(sink.port(), total));
        relayRuns.push_back(throughSocks(std::uint16_t(socksPort), sink.port(), total));
    }
    double d = median(directRuns), r = median(relayRuns);
    std::printf("%zu MiB x %d rounds, medians\n", mib, rounds);
    std::printf("direct loopback copy        %8.0f MB/s\n", d);
    std::printf("socks inbound -> freedom    %8.0f MB/s\n", r);
    std::printf("ratio relay/direct          %8.2f\n", r / d);
    closeInstance(*instance.value());
    return 0;
}
