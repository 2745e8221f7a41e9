// Throughput and client CPU of the gRPC and xhttp transports against the plain TCP path of the same
// protocol (VLESS), all in one run against the same Xray server on loopback: a 64 MiB download and a
// 16 MiB echo, each the median of a few rounds. Prints ratios to the reference row.

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>

#include "tests/protocols/engine_client.h"
#include "tests/protocols/interop_outbounds.h"
#include "tests/protocols/xray_h2_server.h"

namespace {

using namespace tovra::engine;
using namespace tovra::engine::test;
using tovra::test::Peers;
using tovra::test::XrayH2Server;

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures
{
    double downMBs = 0, downCpuPerGiB = 0, echoMBs = 0;
};

template <class F>
std::pair<double, double> timed(F run)
{
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuSeconds();
    run();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpuSeconds() - c0};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Figures measure(const json& outbound, const Peers& peers)
{
    EngineWith engine(outbound);
    if (!engine.error.empty()) {
        std::fprintf(stderr, "%s\n", engine.error.c_str());
        return {};
    }
    constexpr int kRounds = 3;
    const std::string data = randomText(16 * 1024 * 1024, 1);
    std::vector<double> down, cpu, echoes;
    for (int i = 0; i < kRounds; ++i) {
        const auto [wall, used] = timed([&] {
            const auto f =
                runTask(fetch(engine.instance(), peers.httpPort, "/blob", std::chrono::seconds(60)),
                        std::chrono::seconds(90));
            if (f.bodySha256 != peers.blobSha256)
                std::fprintf(stderr, "download damaged: %s\n", f.error.c_str());
        });
        down.push_back(tovra::test::kBlobSize / 1e6 / wall);
        cpu.push_back(used / (tovra::test::kBlobSize / double(1 << 30)));
        const auto [echoWall, echoCpu] = timed([&] {
            const auto back =
                runTask(echo(engine.instance(), peers.tcpEcho.port(), data, std::chrono::seconds(60)),
                        std::chrono::seconds(90));
            if (back != data)
                std::fprintf(stderr, "echo damaged\n");
        });
        (void)echoCpu;
        echoes.push_back(data.size() / 1e6 / echoWall);
    }
    return {median(down), median(cpu), median(echoes)};
}

}  // namespace

int main()
{
    Peers* peers = Peers::get();
    if (!peers) {
        std::printf("skipped: %s\n", Peers::skipReason.c_str());
        return 0;
    }
    XrayH2Server* xray = XrayH2Server::get(*peers);
    if (!xray) {
        std::printf("skipped: the Xray server is not beside the project\n");
        return 0;
    }
    const auto tls = [&](json stream) {
        stream["security"] = "tls";
        stream["tlsSettings"] = tlsSettings(*peers);
        return stream;
    };
    const auto xhttp = [](const std::string& mode) {
        return json{{"network", "xhttp"}, {"xhttpSettings", {{"path", "/xh"}, {"mode", mode}}}};
    };
    const json grpc = {{"network", "grpc"}, {"grpcSettings", {{"serviceName", "tunsvc"}}}};
    struct Row
    {
        std::string name;
        std::string inbound;
        json stream;
    };
    const std::vector<Row> rows = {
        {"VLESS TCP+TLS (reference)", "vless-tcp-tls", tls({{"network", "tcp"}})},
        {"VLESS gRPC+TLS", "vless-grpc", tls(grpc)},
        {"VLESS xhttp stream-one+TLS", "vless-xhttp", tls(xhttp("stream-one"))},
        {"VLESS xhttp stream-up+TLS", "vless-xhttp", tls(xhttp("stream-up"))},
        {"VLESS xhttp packet-up+TLS", "vless-xhttp", tls(xhttp("packet-up"))},
        {"VLESS TCP (reference)", "vless-tcp", {{"network", "tcp"}}},
        {"VLESS gRPC h2c", "vless-grpc-plain", grpc},
        {"VLESS xhttp packet-up HTTP/1.1", "vless-xhttp-plain", xhttp("packet-up")},
    };
    Figures reference;
    std::printf("%-34s %10s %8s %12s %8s %10s %8s\n", "path", "down MB/s", "ratio", "CPU-s/GiB", "ratio",
                "echo MB/s", "ratio");
    for (const auto& row : rows) {
        const Figures f =
            measure(vless(xray->ports.at(row.inbound), tovra::test::kXrayUserId, row.stream), *peers);
        if (row.name.find("reference") != std::string::npos)
            reference = f;
        std::printf("%-34s %10.0f %8.2f %12.2f %8.2f %10.0f %8.2f\n", row.name.c_str(), f.downMBs,
                    f.downMBs / reference.downMBs, f.downCpuPerGiB, f.downCpuPerGiB / reference.downCpuPerGiB,
                    f.echoMBs, f.echoMBs / reference.echoMBs);
    }
    return 0;
}
