// vpnhost from outside, as the app sees it:
// - probe set-up: from writing a "probe" line to the first byte reaching the configured server through a
//   fresh engine instance; references: a "running" round trip (the line protocol alone) and a plain
//   loopback connect-and-write from this process;
// - memory (RSS) of vpnhost idle, with a tunnel, and busy relaying downloads; reference: v2ray with the
//   same SOCKS-in/freedom-out configuration and the same downloads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tests/host/host_process.h"
#include "tests/host/peers.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace tovra::test;

namespace {

// Accepts connections and notes when the first byte of each arrives.
class FirstByteServer
{
public:
    FirstByteServer()
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        _port = bindLoopback(_fd);
        ::listen(_fd, 64);
        _thread = std::thread([this] {
            for (int c; (c = ::accept(_fd, nullptr, nullptr)) >= 0;) {
                char byte;
                if (::read(c, &byte, 1) == 1) {
                    std::lock_guard lock(_mutex);
                    _first = Clock::now();
                    _arrived.notify_all();
                }
                ::close(c);
            }
        });
    }
    ~FirstByteServer()
    {
        ::shutdown(_fd, SHUT_RDWR);
        ::close(_fd);
        _thread.join();
    }
    int port() const { return _port; }
    void reset()
    {
        std::lock_guard lock(_mutex);
        _first.reset();
    }
    std::optional<Clock::time_point> waitFirstByte(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(_mutex);
        _arrived.wait_for(lock, limit, [&] { return _first.has_value(); });
        return _first;
    }

private:
    int _fd = -1;
    int _port = 0;
    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::optional<Clock::time_point> _first;
};

void ProbeToFirstByte(benchmark::State& state)
{
    FirstByteServer server;
    HostProcess host;
    const auto config = probeConfig(server.port());
    int id = 0;
    for (auto _ : state) {
        server.reset();
        const auto sent = Clock::now();
        host.send(probeLine(++id, config, 2000));
        const auto first = server.waitFirstByte(5s);
        if (!first) {
            state.SkipWithError("no byte reached the server");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(*first - sent).count());
        host.readLine();  // the probe fails (-1) once the server hangs up; wait for it before the next one
    }
}
BENCHMARK(ProbeToFirstByte)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void Reference_RunningRoundTrip(benchmark::State& state)
{
    HostProcess host;
    for (auto _ : state)
        benchmark::DoNotOptimize(host.ask(R"({"id":1,"cmd":"running"})"));
}
BENCHMARK(Reference_RunningRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void Reference_LoopbackConnectFirstByte(benchmark::State& state)
{
    FirstByteServer server;
    for (auto _ : state) {
        server.reset();
        const auto start = Clock::now();
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::write(fd, "x", 1);
        const auto first = server.waitFirstByte(5s);
        ::close(fd);
        state.SetIterationTime(std::chrono::duration<double>(first.value_or(start) - start).count());
    }
}
BENCHMARK(Reference_LoopbackConnectFirstByte)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

// Resident and peak resident memory of a process, KiB.
struct Memory
{
    double rss = 0, peak = 0;
};
Memory memoryOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    Memory m;
    for (std::string key; status >> key;) {
        if (key == "VmRSS:")
            status >> m.rss;
        else if (key == "VmHWM:")
            status >> m.peak;
    }
    return m;
}

// Downloads the 5 MiB file `parallel` times at once through a SOCKS inbound; true if all arrived whole.
bool downloadThrough(int socksPort, const NginxPeer& nginx, int parallel)
{
    std::vector<std::thread> downloads;
    std::atomic<int> whole{0};
    for (int i = 0; i < parallel; ++i)
        downloads.emplace_back([&] {
            const auto r =
                runProgram({"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "--cacert",
                            nginx.pki().caCert.string(), "--socks5-hostname",
                            "127.0.0.1:" + std::to_string(socksPort), nginx.url("/big.bin", "127.0.0.1")});
            if (r.output == std::to_string(NginxPeer::kBigBody))
                ++whole;
        });
    for (auto& d : downloads)
        d.join();
    return whole == parallel;
}

constexpr int kParallel = 8;

void Memory_Vpnhost(benchmark::State& state)
{
    NginxPeer nginx;
    SocksPeer socks;
    for (auto _ : state) {
        HostProcess host({{"SSL_CERT_FILE", nginx.pki().caCert.string()}});
        host.ask(R"({"id":0,"cmd":"running"})");
        state.counters["idle_KiB"] = memoryOf(host.pid()).rss;
        const int inbound = freePort();
        const auto started = host.ask(startLine(1, tunnelConfig(socks.port(), inbound)));
        if (started != R"({"id":1,"ok":true})") {
            state.SkipWithError(("start failed: " + started).c_str());
            return;
        }
        waitForTcpPort(inbound);
        state.counters["tunnel_KiB"] = memoryOf(host.pid()).rss;
        if (!downloadThrough(inbound, nginx, kParallel)) {
            state.SkipWithError("downloads through the tunnel failed");
            return;
        }
        state.counters["relay_peak_KiB"] = memoryOf(host.pid()).peak;
        for (int i = 0; i < kParallel; ++i)
            host.send(R"({"id":2,"cmd":"fetch","url":")" + nginx.url("/big.bin", "127.0.0.1") + R"("})");
        for (int i = 0; i < kParallel; ++i)
            host.readLine();
        state.counters["fetch_peak_KiB"] = memoryOf(host.pid()).peak;
    }
}
BENCHMARK(Memory_Vpnhost)->Iterations(1)->Unit(benchmark::kMillisecond);

void Reference_MemoryV2ray(benchmark::State& state)
{
    if (!haveProgram("v2ray")) {
        state.SkipWithError("v2ray is not installed");
        return;
    }
    NginxPeer nginx;
    TempDir dir;
    for (auto _ : state) {
        const int inbound = freePort();
        nlohmann::json config = {{"inbounds",
                                  {{{"protocol", "socks"},
                                    {"listen", "127.0.0.1"},
                                    {"port", inbound},
                                    {"settings", {{"auth", "noauth"}}}}}},
                                 {"outbounds", {{{"protocol", "freedom"}}}}};
        writeFile(dir / "v2ray.json", config.dump());
        ChildProcess v2ray({"v2ray", "-config", (dir / "v2ray.json").string()}, dir / "v2ray.log");
        if (!waitForTcpPort(inbound)) {
            state.SkipWithError("v2ray did not start");
            return;
        }
        std::this_thread::sleep_for(100ms);
        state.counters["tunnel_KiB"] = memoryOf(v2ray.pid()).rss;
        if (!downloadThrough(inbound, nginx, kParallel)) {
            state.SkipWithError("downloads through v2ray failed");
            return;
        }
        state.counters["relay_peak_KiB"] = memoryOf(v2ray.pid()).peak;
    }
}
BENCHMARK(Reference_MemoryV2ray)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
