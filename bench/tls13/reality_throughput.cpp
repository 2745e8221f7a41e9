// Our TLS 1.3 client against the OpenSSL TLS path through the same Xray server: the "tls" security with
// a browser's hello and REALITY, each against "tls" without a fingerprint (OpenSSL). Download throughput
// of a 16 MiB file (median of several runs) and the time of a fresh connection's first answer (handshake
// included). Then the same file over HTTPS (an inner TLS 1.3 connection) through plain VLESS+TLS and
// through the xtls-rprx-vision flow, which goes past the outer TLS after the inner handshake, with the
// CPU time this process spent per transfer. Prints every path and the ratios; needs the Xray server
// beside the project.

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/resource.h>

#include "tests/protocols/engine_client.h"
#include "tests/protocols/interop_outbounds.h"
#include "tests/protocols/reality_peers.h"

using namespace tovra::engine;
using namespace tovra::engine::test;
using tovra::test::RealityPeers;

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures
{
    double mbPerSecond = 0;
    double firstAnswerMs = 0;
    double cpuMsPerTransfer = 0;
};

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// `inner` set: over HTTPS from the TLS 1.3 site.
Figures measure(const json& outbound, const RealityPeers& peers, std::shared_ptr<TlsClient> inner = nullptr)
{
    EngineWith engine(outbound);
    if (!engine.error.empty()) {
        std::fprintf(stderr, "config: %s\n", engine.error.c_str());
        std::exit(1);
    }
    using Clock = std::chrono::steady_clock;
    std::vector<double> rates, answers, cpu;
    const int port = inner ? peers.httpsPort : peers.sitePort;
    for (int i = 0; i < 9; ++i) {
        const auto start = Clock::now();
        const double cpuStart = cpuSeconds();
        // Over HTTPS a page first, so that the Vision server's first answer is read whole and it can switch.
        const Fetched f = runTask(fetch(engine.instance(), port, "/blob", std::chrono::seconds(60), inner,
                                        inner ? "/index.txt" : ""),
                                  std::chrono::seconds(90));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (f.bodySha256 != peers.blobSha256) {
            std::fprintf(stderr, "transfer failed: %s\n", f.error.c_str());
            std::exit(1);
        }
        rates.push_back(tovra::test::kRealityBlobSize / seconds / 1e6);
        cpu.push_back((cpuSeconds() - cpuStart) * 1e3);
    }
    for (int i = 0; i < 21; ++i) {
        const auto start = Clock::now();
        const Fetched f =
            runTask(fetch(engine.instance(), port, "/index.txt", std::chrono::seconds(20), inner));
        answers.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (f.status != 200)
            std::exit(1);
    }
    return {median(rates), median(answers), median(cpu)};
}

}  // namespace

int main()
{
    RealityPeers* peers = RealityPeers::get();
    if (!peers) {
        std::printf("skipped: %s\n", RealityPeers::skipReason.c_str());
        return 0;
    }
    const auto tls = [&](const char* fingerprint) {
        return json{{"network", "tcp"},
                    {"security", "tls"},
                    {"tlsSettings",
                     {{"serverName", "dest.test"},
                      {"fingerprint", fingerprint},
                      {"certificates", json::array({{{"usage", "verify"},
                                                     {"certificateFile", peers->pki.caCert.string()}}})}}}};
    };
    const json reality = {{"network", "tcp"},
                          {"security", "reality"},
                          {"realitySettings",
                           {{"serverName", "dest.test"},
                            {"publicKey", tovra::test::kRealityPublicKey},
                            {"shortId", tovra::test::kRealityShortId},
                            {"fingerprint", "chrome"}}}};
    const Figures viaOpenSsl = measure(vless(peers->tlsPort, tovra::test::kRealityUserId, tls("")), *peers);
    const Figures viaBrowserTls =
        measure(vless(peers->tlsPort, tovra::test::kRealityUserId, tls("chrome")), *peers);
    const Figures viaReality =
        measure(vless(peers->realityPort, tovra::test::kRealityUserId, reality), *peers);
    std::printf("%-34s %10s %16s\n", "path", "MB/s", "first answer ms");
    const std::pair<const char*, const Figures*> rows[] = {{"VLESS + tls (OpenSSL)", &viaOpenSsl},
                                                           {"VLESS + tls fp=chrome (tls13)", &viaBrowserTls},
                                                           {"VLESS + reality (tls13)", &viaReality}};
    for (const auto& [name, f] : rows)
        std::printf("%-34s %10.0f %16.2f\n", name, f->mbPerSecond, f->firstAnswerMs);
    std::printf("tls fp=chrome / OpenSSL: throughput %.2f, first answer time %.2f\n",
                viaBrowserTls.mbPerSecond / viaOpenSsl.mbPerSecond,
                viaBrowserTls.firstAnswerMs / viaOpenSsl.firstAnswerMs);
    std::printf("reality / OpenSSL: throughput %.2f, first answer time %.2f\n",
                viaReality.mbPerSecond / viaOpenSsl.mbPerSecond,
                viaReality.firstAnswerMs / viaOpenSsl.firstAnswerMs);

    TlsOptions innerOptions;
    innerOptions.caFiles = {peers->pki.caCert.string()};
    const auto inner = TlsClient::create(innerOptions).value();
    const auto vision = [&](json outbound) {
        outbound["settings"]["vnext"][0]["users"][0]["flow"] = "xtls-rprx-vision";
        return outbound;
    };
    const Figures httpsTls =
        measure(vless(peers->tlsPort, tovra::test::kRealityUserId, tls("")), *peers, inner);
    const Figures httpsVisionTls = measure(
        vision(vless(peers->visionTlsPort, tovra::test::kRealityUserId, tls("chrome"))), *peers, inner);
    const Figures httpsVisionReality =
        measure(vision(vless(peers->visionRealityPort, tovra::test::kRealityUserId, reality)), *peers, inner);
    std::printf("\nHTTPS (inner TLS 1.3)\n%-28s %10s %16s %16s\n", "path", "MB/s", "first answer ms",
                "CPU ms / 16 MiB");
    const auto row = [](const char* name, const Figures& f) {
        std::printf("%-28s %10.0f %16.2f %16.1f\n", name, f.mbPerSecond, f.firstAnswerMs, f.cpuMsPerTransfer);
    };
    row("VLESS + tls (OpenSSL)", httpsTls);
    row("VLESS vision + tls", httpsVisionTls);
    row("VLESS vision + reality", httpsVisionReality);
    std::printf(
        "vision+tls / tls: throughput %.2f, CPU %.2f; vision+reality / tls: throughput %.2f, CPU %.2f\n",
        httpsVisionTls.mbPerSecond / httpsTls.mbPerSecond,
        httpsVisionTls.cpuMsPerTransfer / httpsTls.cpuMsPerTransfer,
        httpsVisionReality.mbPerSecond / httpsTls.mbPerSecond,
        httpsVisionReality.cpuMsPerTransfer / httpsTls.cpuMsPerTransfer);
    return 0;
}
