#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

#include "tests/tun/ss_peer.h"

namespace tovra::test {
namespace {

constexpr std::uint64_t kFileSize = 256ull << 20;
constexpr int kRounds = 3;  // each path's figure is the median of its rounds

double gib(std::uint64_t bytes)
{
    return double(bytes) / double(1ull << 30);
}

double ownCpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User and system time of another process (fields 14 and 15 of /proc/PID/stat), or 0 without one.
double cpuSecondsOf(std::optional<pid_t> pid)
{
    if (!pid) {
        return 0;
    }
    std::ifstream in("/proc/" + std::to_string(*pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // the name may hold spaces
    std::string skip;
    for (int i = 3; i < 14; ++i) {
        fields >> skip;
    }
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / double(::sysconf(_SC_CLK_TCK));
}

struct Measured
{
    double gbitPerSecond = 0;
    double engineCpuPerGiB = 0;  // CPU seconds of this process (the engine) per GiB moved
    double peerCpuPerGiB = 0;    // the same of the proxy server, where there is one
};

Measured downloadOnce(const TunLab& lab, const std::vector<std::string>& extra, std::optional<pid_t> peer)
{
    std::vector<std::string> args = {"-o",         "/dev/null", "-w", "%{size_download} %{speed_download}",
                                     "--max-time", "60"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://10.200.0.2:" + std::to_string(kHttpPort) + "/big.bin");
    const double cpu = ownCpuSeconds();
    const double peerCpu = cpuSecondsOf(peer);
    const auto r = lab.curl(args);
    const double used = ownCpuSeconds() - cpu;
    const double peerUsed = cpuSecondsOf(peer) - peerCpu;
    std::uint64_t size = 0;
    double speed = 0;
    std::sscanf(r.output.c_str(), "%lu %lf", &size, &speed);
    EXPECT_EQ(size, kFileSize) << r.output;
    return {speed * 8 / 1e9, used / gib(size), peerUsed / gib(size)};
}

Measured median(std::vector<Measured> rounds)
{
    std::sort(rounds.begin(), rounds.end(),
              [](const Measured& a, const Measured& b) { return a.gbitPerSecond < b.gbitPerSecond; });
    return rounds[rounds.size() / 2];
}

struct Comparison
{
    Measured tun, socks;
    double ratio() const { return tun.gbitPerSecond / socks.gbitPerSecond; }
};

// The same download through the TUN inbound and through the SOCKS inbound of one engine whose "proxy"
// outbound is `proxy`, the rounds of the two paths interleaved so that drift hits both alike.
Comparison compare(const TunLab& lab, const std::string& proxy, std::optional<pid_t> peer)
{
    const int socksPort = freePort();
    const std::string socks = R"(,{"tag":"socks","protocol":"socks","listen":"127.0.0.1","port":)" +
                              std::to_string(socksPort) + R"(,"settings":{"auth":"noauth"}})";
    RunningEngine engine(tunConfig({.proxy = proxy, .moreInbounds = socks}));
    EXPECT_EQ(engine.error, "");
    std::vector<Measured> tun, viaSocks;
    for (int i = 0; i < kRounds && engine.error.empty(); ++i) {
        tun.push_back(downloadOnce(lab, {}, peer));
        viaSocks.push_back(downloadOnce(lab, {"--socks5", "127.0.0.1:" + std::to_string(socksPort)}, peer));
    }
    if (tun.empty()) {
        return {};
    }
    return {median(tun), median(viaSocks)};
}

void report(const char* outbound, const Comparison& c, bool withPeer)
{
    const auto cpu = [withPeer](const Measured& m) {
        char text[96];
        std::snprintf(text, sizeof text,
                      withPeer ? "engine %.2f, ss-server %.2f CPU-s/GiB" : "engine %.2f CPU-s/GiB",
                      m.engineCpuPerGiB, m.peerCpuPerGiB);
        return std::string(text);
    };
    std::printf(
        "figure: throughput via %s, %llu MiB over veth: socks inbound %.2f Gbit/s (%s); tun inbound %.2f "
        "Gbit/s (%s); tun/socks %.2f\n",
        outbound, static_cast<unsigned long long>(kFileSize >> 20), c.socks.gbitPerSecond,
        cpu(c.socks).c_str(), c.tun.gbitPerSecond, cpu(c.tun).c_str(), c.ratio());
}

// The lab with the file to download (sparse: no disk time).
void addBigFile(const TunLab& lab)
{
    writeFile(lab.dir / "www" / "big.bin", "");
    std::filesystem::resize_file(lab.dir / "www" / "big.bin", kFileSize);
}

// Floors far below the goal: they catch a broken path (a stall, a retransmission storm), not noise.
constexpr double kRatioFloor = 0.1;

TEST(TunThroughput, TunPathAgainstTheSocksPathOfTheSameEngine)
{
    TOVRA_RUN_IN_PRIVATE_NETNS();
    TunLab lab;
    addBigFile(lab);
    std::vector<Measured> direct;
    for (int i = 0; i < kRounds; ++i) {
        direct.push_back(downloadOnce(lab, {}, std::nullopt));
    }
    std::printf("figure: throughput, %llu MiB over veth without the engine: %.2f Gbit/s\n",
                static_cast<unsigned long long>(kFileSize >> 20), median(direct).gbitPerSecond);
    const Comparison freedom = compare(lab, R"({"tag":"proxy","protocol":"freedom"})", std::nullopt);
    report("freedom", freedom, false);
    EXPECT_GT(freedom.ratio(), kRatioFloor);
}

TEST(TunThroughput, TunPathAgainstTheSocksPathThroughAShadowsocksServer)
{
    TOVRA_RUN_IN_PRIVATE_NETNS();
    if (!ShadowsocksPeer::installed()) {
        GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
    }
    TunLab lab;
    addBigFile(lab);
    ShadowsocksPeer ss(lab, "aes-256-gcm");
    ASSERT_TRUE(ss.ready()) << ss.log();
    const Comparison shadowsocks = compare(lab, ss.outbound(), ss.pid());
    report("ss-server aes-256-gcm", shadowsocks, true);
    EXPECT_GT(shadowsocks.ratio(), kRatioFloor);
    EXPECT_NE(ss.log().find("connect to 10.200.0.2:" + std::to_string(kHttpPort)), std::string::npos)
        << "the server did not carry the downloads: " << ss.log();
}

}  // namespace
}  // namespace tovra::test
