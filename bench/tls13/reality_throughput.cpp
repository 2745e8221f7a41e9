// Our TLS 1.3 client against the OpenSSL TLS path through the same Xray server: the "tls" security with
// a browser's hello and REALITY, each against "tls" without a fingerprint (OpenSSL). Download throughput
// of a 16 MiB file (median of several runs) and the time of a fresh connection's first answer (handshake
// included). Prints every path and the ratios to OpenSSL; needs the Xray server beside the project.

#include <algorithm>
#include <cstdio>
#include <vector>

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
};

Figures measure(const json& outbound, const RealityPeers& peers)
{
    EngineWith engine(outbound);
    if (!engine.error.empty()) {
        std::fprintf(stderr, "config: %s\n", engine.error.c_str());
        std::exit(1);
    }
    using Clock = std::chrono::steady_clock;
    std::vector<double> rates, answers;
    for (int i = 0; i < 9; ++i) {
        const auto start = Clock::now();
        const Fetched f = runTask(fetch(engine.instance(), peers.sitePort, "/blob", std::chrono::seconds(60)),
                                  std::chrono::seconds(90));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (f.bodySha256 != peers.blobSha256) {
            std::fprintf(stderr, "transfer failed: %s\n", f.error.c_str());
            std::exit(1);
        }
        rates.push_back(tovra::test::kRealityBlobSize / seconds / 1e6);
    }
    for (int i = 0; i < 21; ++i) {
        const auto start = Clock::now();
        const Fetched f =
            runTask(fetch(engine.instance(), peers.sitePort, "/index.txt", std::chrono::seconds(20)));
        answers.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (f.status != 200)
            std::exit(1);
    }
    return {median(rates), median(answers)};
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
    return 0;
}
