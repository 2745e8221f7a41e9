// The "kcp" network against real servers: every header type and the seeded form against v2ray, plain
// against Xray; 16 MiB echoed both ways at once must come back intact.

#include <gtest/gtest.h>

#include "tests/protocols/engine_client.h"
#include "tests/protocols/interop_outbounds.h"
#include "tests/protocols/peers.h"
#include "tests/protocols/xray_peer.h"

namespace tovra::engine::test {
namespace {

using tovra::test::XrayPeer;

const std::vector<std::string> kHeaders = {"none", "srtp", "utp", "wechat-video", "dtls", "wireguard"};
const char* const kSeed = "kcp-seed-1";

// mKCP's default capacities (5 and 20 MB/s) and flush interval would make the 16 MiB take long. No header:
// the newer form, which Xray speaks.
json kcpSettings(const std::string& header, const std::string& seed)
{
    json s = {{"uplinkCapacity", 100}, {"downlinkCapacity", 100}, {"tti", 20}};
    if (!header.empty())
        s["header"] = {{"type", header}};
    if (!seed.empty())
        s["seed"] = seed;
    return s;
}

// One v2ray with a kcp inbound per header type, one seeded, and a TCP one that tells when it listens.
class V2rayKcp
{
public:
    static V2rayKcp* get(const tovra::test::Peers& peers)
    {
        static std::unique_ptr<V2rayKcp> v2ray = std::make_unique<V2rayKcp>(peers);
        return v2ray.get();
    }

    explicit V2rayKcp(const tovra::test::Peers& peers)
    {
        const auto dir = peers.dir.path();
        int ready = 0;
        process = tovra::test::startServer(
            "v2ray-kcp", dir / "v2ray-kcp.log",
            [&] {
                const json clients = {{"clients", json::array({{{"id", tovra::test::kVmessId}}})}};
                json inbounds = json::array();
                ready = tovra::test::freePort();
                inbounds.push_back(
                    {{"listen", "127.0.0.1"}, {"port", ready}, {"protocol", "vmess"}, {"settings", clients}});
                const auto add = [&](const std::string& name, const std::string& header,
                                     const std::string& seed) {
                    ports[name] = tovra::test::freePort();
                    inbounds.push_back({{"listen", "127.0.0.1"},
                                        {"port", ports[name]},
                                        {"protocol", "vmess"},
                                        {"settings", clients},
                                        {"streamSettings",
                                         {{"network", "mkcp"}, {"kcpSettings", kcpSettings(header, seed)}}}});
                };
                for (const auto& h : kHeaders)
                    add(h, h, "");
                add("seed", "wechat-video", kSeed);
                const json config = {{"log", {{"loglevel", "warning"}}},
                                     {"inbounds", inbounds},
                                     {"outbounds", json::array({{{"protocol", "freedom"}}})}};
                tovra::test::writeFile(dir / "v2ray-kcp.json", config.dump());
                return std::vector<std::string>{"v2ray", "-config", (dir / "v2ray-kcp.json").string()};
            },
            [&] { return std::vector<int>{ready}; });
    }

    std::map<std::string, int> ports;
    std::unique_ptr<tovra::test::ChildProcess> process;
};

json kcpVmess(int port, const std::string& id, const std::string& header, const std::string& seed)
{
    return vmess(port, id, "aes-128-gcm", {{"network", "kcp"}, {"kcpSettings", kcpSettings(header, seed)}});
}

struct Case
{
    std::string name;
    bool xray = false;
    std::function<json(const Peers&, const XrayPeer*)> outbound;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

std::string testName(std::string s)
{
    std::erase(s, '-');
    return s;
}

std::vector<Case> cases()
{
    std::vector<Case> out;
    for (const auto& h : kHeaders)
        out.push_back({"V2rayHeader_" + testName(h), false, [h](const Peers& p, const XrayPeer*) {
                           return kcpVmess(V2rayKcp::get(p)->ports.at(h), tovra::test::kVmessId, h, "");
                       }});
    out.push_back({"V2raySeed", false, [](const Peers& p, const XrayPeer*) {
                       return kcpVmess(V2rayKcp::get(p)->ports.at("seed"), tovra::test::kVmessId,
                                       "wechat-video", kSeed);
                   }});
    out.push_back({"XrayPlain", true, [](const Peers&, const XrayPeer* x) {
                       return kcpVmess(x->ports.at("vmess-kcp"), tovra::test::kXrayVmessId, "", "");
                   }});
    return out;
}

class Kcp : public tovra::test::WithPeers<::testing::TestWithParam<Case>>
{
};

TEST_P(Kcp, EchoesSixteenMebibytesBothWaysIntact)
{
    const XrayPeer* xray = nullptr;
    if (GetParam().xray) {
        xray = XrayPeer::get(*peers);
        if (!xray)
            GTEST_SKIP() << tovra::test::kNoXrayServer;
    }
    EngineWith engine(GetParam().outbound(*peers, xray));
    ASSERT_EQ(engine.error, "");
    const auto small =
        runTask(fetch(engine.instance(), peers->httpPort, "/index.txt", std::chrono::seconds(10)));
    ASSERT_EQ(small.error, "");
    EXPECT_EQ(small.status, 200);

    const std::string data = randomText(16 * 1024 * 1024, 23);
    // Bounds for a sanitizer build on a loaded machine, where mKCP's pacing by the clock costs most.
    const auto back = runTask(echo(engine.instance(), peers->tcpEcho.port(), data, std::chrono::seconds(180)),
                              std::chrono::seconds(240));
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << back.substr(data.size() < back.size() ? data.size() : 0, 200);
}

INSTANTIATE_TEST_SUITE_P(Servers, Kcp, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tovra::engine::test
