// The app's own configuration of a REALITY link, run in the real vpnhost against the Xray server (and
// against its ML-DSA-65 signing twin, with the link's "pqv"): "start", "check" and "probe" all succeed.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/host_process.h"
#include "tests/protocols/reality_peers.h"

namespace {

using nlohmann::json;
using tovra::test::HostProcess;
using tovra::test::RealityPeers;

TEST(RealityHost, TheAppsConfigurationOfALinkStartsChecksAndProbes)
{
    RealityPeers* peers = RealityPeers::get();
    if (!peers)
        GTEST_SKIP() << RealityPeers::skipReason;
    struct Case
    {
        const char* name;
        int port;
        std::string more;  // of the link's query
    };
    // The second server also signs with ML-DSA-65, whose public half the link's "pqv" carries.
    for (const Case& c : {Case{"plain", peers->realityPort, ""},
                          Case{"ML-DSA-65", peers->mldsa65Port, "&pqv=" + peers->mldsa65Verify}}) {
        const std::string link =
            "vless://" + std::string(tovra::test::kRealityUserId) + "@127.0.0.1:" + std::to_string(c.port) +
            "?type=tcp&security=reality&pbk=" + tovra::test::kRealityPublicKey +
            "&sid=" + tovra::test::kRealityShortId + "&fp=chrome&sni=dest.test&spx=%2F" + c.more + "#Reality";
        const auto built = tovra::test::runProgram({TOVRA_TOVRACTL, "config", link});
        ASSERT_EQ(built.status, 0) << c.name << ": " << built.output;
        json config = json::parse(built.output);
        ASSERT_EQ(config["outbounds"][0]["streamSettings"]["security"], "reality") << c.name;
        // No TUN adapter outside a namespace of our own, and no public resolvers: the check and the probe
        // dial through the instance itself; everything else is the app's configuration as built.
        config["inbounds"] = json::array();
        config.erase("dns");

        HostProcess host(
            {{"TOVRA_CHECK_URLS", "http://localhost:" + std::to_string(peers->sitePort) + "/index.txt"}});
        EXPECT_EQ(host.ask(tovra::test::startLine(1, config.dump())), R"({"id":1,"ok":true})")
            << c.name << ": " << host.errorLog();
        const json checked = json::parse(host.ask(R"({"id":2,"cmd":"check","timeout":10000})"));
        EXPECT_EQ(checked["ok"], true) << c.name << ": " << checked.dump() << host.errorLog();
        const json probed = json::parse(host.ask(tovra::test::probeLine(3, config.dump(), 10000)));
        EXPECT_EQ(probed["ok"], true) << c.name << ": " << probed.dump() << host.errorLog();
    }
}

}  // namespace
