#include <gtest/gtest.h>

#include <sys/resource.h>

#include "tests/tun/tun_lab.h"

namespace tovra::test {
namespace {

constexpr std::uint64_t kFileSize = 256ull << 20;

struct Measured
{
    double mbPerSecond = 0;
    double engineCpuPerGiB = 0;  // CPU seconds of this process (the engine) per GiB moved
};

double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Measured download(const TunLab& lab, std::vector<std::string> extra)
{
    std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{size_download} %{speed_download}", "--max-time",
                                     "60"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://10.200.0.2:" + std::to_string(kHttpPort) + "/big.bin");
    const double cpu = cpuSeconds();
    const auto r = lab.curl(args);
    const double used = cpuSeconds() - cpu;
    std::uint64_t size = 0;
    double speed = 0;
    std::sscanf(r.output.c_str(), "%lu %lf", &size, &speed);
    EXPECT_EQ(size, kFileSize) << r.output;
    return {speed / 1e6, used / (double(size) / double(1ull << 30))};
}

TEST(TunThroughput, TunPathAgainstTheSocksPathOfTheSameEngine)
{
    TOVRA_RUN_IN_PRIVATE_NETNS();
    TunLab lab;
    writeFile(lab.dir / "www" / "big.bin", "");
    std::filesystem::resize_file(lab.dir / "www" / "big.bin", kFileSize);  // sparse: no disk time
    const Measured plain = download(lab, {});

    const int socksPort = freePort();
    const std::string socks = R"(,{"tag":"socks","protocol":"socks","listen":"127.0.0.1","port":)" +
                              std::to_string(socksPort) + R"(,"settings":{"auth":"noauth"}})";
    RunningEngine engine(tunConfig({.moreInbounds = socks}));
    ASSERT_EQ(engine.error, "");
    const Measured tun = download(lab, {});
    const Measured viaSocks = download(lab, {"--socks5", "127.0.0.1:" + std::to_string(socksPort)});

    const double ratio = tun.mbPerSecond / viaSocks.mbPerSecond;
    std::printf("figure: throughput, %llu MiB over veth: no engine %.0f MB/s; socks inbound %.0f MB/s (%.2f engine CPU-s/GiB); "
                "tun inbound %.0f MB/s (%.2f engine CPU-s/GiB); tun/socks %.2f\n",
                static_cast<unsigned long long>(kFileSize >> 20), plain.mbPerSecond, viaSocks.mbPerSecond,
                viaSocks.engineCpuPerGiB, tun.mbPerSecond, tun.engineCpuPerGiB, ratio);
    RecordProperty("tun_mb_per_s", std::to_string(tun.mbPerSecond));
    RecordProperty("socks_mb_per_s", std::to_string(viaSocks.mbPerSecond));
    // A floor far below the goal: it catches a broken path (a stall, a retransmission storm), not noise.
    EXPECT_GT(ratio, 0.1);
}

}  // namespace
}  // namespace tovra::test
