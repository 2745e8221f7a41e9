// The app's own configurations of real links, with "Mux" on in the advanced settings, started in the real
// host against a real v2ray: VMess and Trojan (multiplexed) and VLESS over mKCP carry a fetch, and the
// latency probe of the mKCP server answers.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/crypto/digest.h"
#include "tests/host/host_process.h"
#include "tests/host/peers.h"

namespace {

using nlohmann::json;
using tovra::test::HostProcess;
using tovra::test::NginxPeer;

const char* const kVmessId = "b831381d-6324-4d53-ad4f-8cda48b30811";
const char* const kVlessId = "27848739-7e62-4138-9fd3-098a63964b6b";
const char* const kTrojanPassword = "trojan-pass-1";
const char* const kSeed = "kcp-seed-1";

// One v2ray with the three servers the links name; its access log tells which requests it carried.
class V2rayServers
{
public:
    explicit V2rayServers(const NginxPeer& nginx)
    {
        const auto& pki = nginx.pki();
        _process = tovra::test::startServer(
            "v2ray", _dir / "v2ray.log",
            [&] {
                vmess = tovra::test::freePort();
                trojan = tovra::test::freePort();
                kcp = tovra::test::freePort();
                const json tls = {{"certificates", json::array({{{"certificateFile", pki.fullChain.string()},
                                                                 {"keyFile", pki.serverKey.string()}}})}};
                const json config = {
                    {"log", {{"loglevel", "warning"}, {"access", (_dir / "access.log").string()}}},
                    {"inbounds",
                     json::array(
                         {{{"listen", "127.0.0.1"},
                           {"port", vmess},
                           {"protocol", "vmess"},
                           {"settings", {{"clients", json::array({{{"id", kVmessId}}})}}}},
                          {{"listen", "127.0.0.1"},
                           {"port", trojan},
                           {"protocol", "trojan"},
                           {"settings", {{"clients", json::array({{{"password", kTrojanPassword}}})}}},
                           {"streamSettings",
                            {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls}}}},
                          {{"listen", "127.0.0.1"},
                           {"port", kcp},
                           {"protocol", "vless"},
                           {"settings",
                            {{"clients", json::array({{{"id", kVlessId}}})}, {"decryption", "none"}}},
                           {"streamSettings",
                            {{"network", "mkcp"},
                             {"kcpSettings", {{"header", {{"type", "wechat-video"}}}, {"seed", kSeed}}}}}}})},
                    {"outbounds", json::array({{{"protocol", "freedom"}}})}};
                tovra::test::writeFile(_dir / "v2ray.json", config.dump());
                return std::vector<std::string>{"v2ray", "-config", (_dir / "v2ray.json").string()};
            },
            [&] {
                return std::vector<int>{vmess, trojan};
            });
    }

    std::string accessLog() const { return tovra::test::readFile(_dir / "access.log"); }

    int vmess = 0, trojan = 0, kcp = 0;

private:
    tovra::test::TempDir _dir;
    std::unique_ptr<tovra::test::ChildProcess> _process;
};

std::string vmessLink(int port)
{
    const json share = {
        {"v", "2"},       {"ps", "vmess"}, {"add", "127.0.0.1"}, {"port", std::to_string(port)},
        {"id", kVmessId}, {"aid", "0"},    {"scy", "auto"},      {"net", "tcp"},
        {"type", "none"}, {"tls", ""}};
    return "vmess://" + tovra::engine::crypto::toBase64(tovra::engine::crypto::asBytes(share.dump()));
}

class AppLinks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!tovra::test::haveProgram("v2ray"))
            GTEST_SKIP() << "v2ray is not installed";
        const auto why = tovra::test::engineMissing();
        if (!why.empty())
            GTEST_SKIP() << why;
        servers = std::make_unique<V2rayServers>(nginx);
        tovra::test::writeFile(dir / "advanced.json", R"({"mux":true})");
    }

    // What `tovractl <command>` prints for the link with Mux on.
    json appConfig(const std::string& command, const std::string& link)
    {
        const auto r = tovra::test::runProgram(
            {TOVRA_TOVRACTL, command, link, "--advanced", (dir / "advanced.json").string()});
        EXPECT_EQ(r.status, 0) << r.output;
        return json::parse(r.output);
    }

    std::unique_ptr<HostProcess> host()
    {
        return std::make_unique<HostProcess>(
            std::map<std::string, std::string>{{"TOVRA_CHECK_URLS", nginx.url("/generate_204")},
                                               {"SSL_CERT_FILE", nginx.pki().caCert.string()}});
    }

    NginxPeer nginx;
    std::unique_ptr<V2rayServers> servers;
    tovra::test::TempDir dir;
};

TEST_F(AppLinks, MuxAndKcpConfigurationsStartAndCarryAFetch)
{
    const std::vector<std::pair<std::string, bool>> links = {
        {vmessLink(servers->vmess), true},
        {"trojan://" + std::string(kTrojanPassword) + "@127.0.0.1:" + std::to_string(servers->trojan) +
             "?security=tls&sni=localhost#trojan",
         true},
        {"vless://" + std::string(kVlessId) + "@127.0.0.1:" + std::to_string(servers->kcp) +
             "?type=kcp&headerType=wechat-video&seed=" + kSeed + "&security=none#kcp",
         false},
    };
    for (const auto& [link, multiplexed] : links) {
        SCOPED_TRACE(link);
        json config = appConfig("config", link);
        EXPECT_EQ(config["outbounds"][0].contains("mux"), multiplexed);
        // No TUN adapter here: the host's fetch goes through the tunnel's routing and outbounds all the same.
        config["inbounds"] = json::array();
        auto h = host();
        ASSERT_EQ(h->ask(tovra::test::startLine(1, config.dump())), R"({"id":1,"ok":true})");
        const auto reply =
            json::parse(h->ask(R"({"id":2,"cmd":"fetch","url":)" + json(nginx.url("/ip")).dump() +
                               R"(,"headers":"","timeout":10000})"));
        ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
        EXPECT_EQ(json::parse(reply.value("result", std::string("{}"))).value("status", 0), 200);
    }
    // Each fetch went through the server, not around it.
    const std::string log = servers->accessLog();
    EXPECT_GE(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

TEST_F(AppLinks, TheProbeOfAKcpServerAnswers)
{
    const std::string link = "vless://" + std::string(kVlessId) +
                             "@127.0.0.1:" + std::to_string(servers->kcp) +
                             "?type=kcp&headerType=wechat-video&seed=" + kSeed + "&security=none#kcp";
    const json config = appConfig("probe-config", link);
    auto h = host();
    const auto reply = json::parse(h->ask(tovra::test::probeLine(1, config.dump(), 10000)));
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    EXPECT_GE(reply.value("ms", -1), 0);
}

}  // namespace
