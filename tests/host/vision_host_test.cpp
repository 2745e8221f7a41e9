// The app's own configuration of a VLESS link with the xtls-rprx-vision flow over REALITY, run in the real
// vpnhost against the Xray server: an HTTPS download through it arrives intact, and the server went past
// the outer TLS for it.

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/host_process.h"
#include "tests/protocols/reality_peers.h"

namespace {

using nlohmann::json;
using tovra::test::HostProcess;
using tovra::test::RealityPeers;

std::size_t rawCopies(const RealityPeers& peers)
{
    const std::string log = peers.xrayErrorLog();
    std::size_t n = 0;
    for (auto at = log.find("CopyRawConn"); at != std::string::npos; at = log.find("CopyRawConn", at + 1))
        ++n;
    return n;
}

TEST(VisionHost, TheAppsConfigurationOfAVisionLinkCarriesAnHttpsDownload)
{
    RealityPeers* peers = RealityPeers::get();
    if (!peers)
        GTEST_SKIP() << RealityPeers::skipReason;
    const std::string link =
        "vless://" + std::string(tovra::test::kRealityUserId) +
        "@127.0.0.1:" + std::to_string(peers->visionRealityPort) +
        "?type=tcp&security=reality&flow=xtls-rprx-vision&pbk=" + tovra::test::kRealityPublicKey +
        "&sid=" + tovra::test::kRealityShortId + "&fp=chrome&sni=dest.test&spx=%2F#Vision";
    const auto built = tovra::test::runProgram({TOVRA_TOVRACTL, "config", link});
    ASSERT_EQ(built.status, 0) << built.output;
    json config = json::parse(built.output);
    ASSERT_EQ(config["outbounds"][0]["settings"]["vnext"][0]["users"][0]["flow"], "xtls-rprx-vision");
    // No TUN adapter outside a namespace of our own and no public resolvers; the test's servers are on
    // loopback, which the app's rules send around the proxy: everything else is the app's configuration.
    config["inbounds"] = json::array();
    config.erase("dns");
    config["routing"]["rules"] = json::array();

    // The host trusts the test's CA as the system's.
    HostProcess host({{"SSL_CERT_FILE", peers->pki.caCert.string()}});
    ASSERT_EQ(host.ask(tovra::test::startLine(1, config.dump())), R"({"id":1,"ok":true})") << host.errorLog();
    // Where the server's reads fall decides whether it switches on a connection (a read that starts
    // with a whole record), and a loaded machine can merge them, often on two cores: several connections,
    // one must switch.
    bool switched = false;
    for (int attempt = 0; attempt < 8 && !switched; ++attempt) {
        const std::size_t before = rawCopies(*peers);
        const json fetch = {{"id", 2 + attempt},
                            {"cmd", "fetch"},
                            {"url", "https://127.0.0.1:" + std::to_string(peers->httpsPort) + "/index.txt"},
                            {"headers", ""},
                            {"timeout", 10000}};
        const auto reply = json::parse(host.ask(fetch.dump()));
        ASSERT_EQ(reply.value("ok", false), true) << reply.dump() << host.errorLog();
        const auto result = json::parse(reply.value("result", std::string("{}")));
        EXPECT_EQ(result.value("status", 0), 200) << result.dump();
        EXPECT_EQ(result.value("body", ""), "hello through reality\n");
        for (int i = 0; i < 100 && !switched; ++i) {
            if (i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            switched = rawCopies(*peers) > before;
        }
    }
    EXPECT_TRUE(switched) << "the server did not go past the outer TLS";
}

}  // namespace
