// The app's configuration of a Hysteria 2 share link, run by the real host against the real server.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/host_process.h"
#include "tests/host/peers.h"
#include "tests/support/hysteria_server.h"
#include "tests/tun/netns.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A port list with Salamander: every port of the list leads to the one listener, as deployments do.
TEST(HysteriaLink, ThePortListLinkWithSalamanderCarriesTheProbe)
{
    TOVRA_RUN_IN_PRIVATE_NETNS();
    if (const auto why = tovra::test::engineMissing(); !why.empty())
        GTEST_SKIP() << why;
    if (!tovra::test::haveProgram("nft"))
        GTEST_SKIP() << "nft is not installed";
    tovra::test::NginxPeer nginx;
    tovra::test::TempDir dir;
    const auto server = tovra::test::HysteriaServer::start(dir.path(), nginx.pki(), "xray-link");
    if (!server)
        GTEST_SKIP() << tovra::test::kNoXrayServer;
    tovra::test::redirectUdpPorts(41000, 5, server->salamanderPort);

    const std::string link =
        std::string("hy2://") + tovra::test::kHy2Auth +
        "@127.0.0.1:41000,41001-41004/?sni=peer.test&obfs=salamander&obfs-password=" + tovra::test::kHy2Obfs +
        "#Hy2";
    const auto config = tovra::test::runProgram({TOVRA_TOVRACTL, "probe-config", link, "--ip", "127.0.0.1"});
    ASSERT_EQ(config.status, 0) << config.output;

    tovra::test::HostProcess host(
        {{"TOVRA_CHECK_URLS", nginx.url("/generate_204")}, {"SSL_CERT_FILE", nginx.pki().caCert.string()}});
    const auto reply = json::parse(host.ask(tovra::test::probeLine(1, config.output, 10000), 30s));
    EXPECT_EQ(reply["ok"], true) << reply.dump() << host.errorLog();
    EXPECT_NE(nginx.accessLog("GET /generate_204 ").find("GET /generate_204 "), std::string::npos);
    EXPECT_GE(tovra::test::redirectedPortsUsed(), 1);
}

}  // namespace
