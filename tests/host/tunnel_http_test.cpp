// check, fetch and probe through a real tunnel: nginx over HTTPS with a test CA, reached through a
// microsocks proxy or directly as the instance's routing decides.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/host_process.h"
#include "tests/host/peers.h"

using namespace std::chrono_literals;
using nlohmann::json;
using tovra::test::HostProcess;
using tovra::test::NginxPeer;
using tovra::test::SilentServer;
using tovra::test::SocksPeer;
using tovra::test::startLine;

namespace {

std::string quoted(const std::string& text)
{
    return json(text).dump();
}

std::string fetchLine(int id, const std::string& url, const std::string& headers = "", int timeout = 5000)
{
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"fetch","url":)" + quoted(url) + R"(,"headers":)" +
           quoted(headers) + R"(,"timeout":)" + std::to_string(timeout) + "}";
}

// The "result" of a fetch reply, decoded.
json fetched(const std::string& replyLine)
{
    const auto reply = json::parse(replyLine);
    EXPECT_EQ(reply.value("ok", false), true) << replyLine;
    return json::parse(reply.value("result", std::string("{}")));
}

// The destination host that the tunnel's routing sends through the proxy, and one it sends direct.
struct Route
{
    const char* name;
    const char* host;
    const char* seenFrom;  // the address nginx sees the request come from
};
void PrintTo(const Route& route, std::ostream* out)
{
    *out << route.name;
}

const Route kProxied{"Proxied", "localhost", SocksPeer::kOutgoingAddress};
const Route kDirect{"Direct", "127.0.0.1", "127.0.0.1"};

class Tunnel : public ::testing::TestWithParam<Route>
{
protected:
    void SetUp() override
    {
        const auto why = tovra::test::engineMissing();
        if (!why.empty())
            GTEST_SKIP() << why;
    }

    // A host with these check URLs (paths on nginx, via the route's host) and a running tunnel.
    std::unique_ptr<HostProcess> startHost(const std::vector<std::string>& checkPaths = {"/generate_204"})
    {
        std::string urls;
        for (const auto& path : checkPaths)
            urls += (urls.empty() ? "" : ",") + url(path);
        auto host = std::make_unique<HostProcess>(std::map<std::string, std::string>{
            {"TOVRA_CHECK_URLS", urls}, {"SSL_CERT_FILE", nginx.pki().caCert.string()}});
        EXPECT_EQ(host->ask(startLine(1, tovra::test::tunnelConfig(socks.port()))), R"({"id":1,"ok":true})");
        return host;
    }
    std::string url(const std::string& path) const { return nginx.url(path, GetParam().host); }

    NginxPeer nginx;
    SocksPeer socks;
};

std::string routeName(const ::testing::TestParamInfo<Route>& info)
{
    return info.param.name;
}

}  // namespace

TEST_P(Tunnel, RoutingChoosesProxyOrDirect)
{
    auto host = startHost();
    EXPECT_EQ(fetched(host->ask(fetchLine(2, url("/ip"))))["body"], GetParam().seenFrom);
}

TEST_P(Tunnel, CheckCountsOnly200And204AsAnswers)
{
    struct Case
    {
        std::string path;
        bool answers;
    };
    const std::vector<Case> cases = {
        {"/generate_204", true},          {"/ok/generate_204", true},    {"/created/generate_204", false},
        {"/partial/generate_204", false}, {"/moved/generate_204", true}, {"/missing/generate_204", false},
    };
    for (const auto& c : cases) {
        auto host = startHost({c.path});
        const auto line = host->ask(R"({"id":2,"cmd":"check","timeout":5000})");
        if (c.answers)
            EXPECT_TRUE(line.starts_with(R"({"id":2,"ok":true)")) << c.path << " " << line;
        else
            EXPECT_EQ(line, R"({"id":2,"ok":false,"ms":-1})") << c.path;
    }
}

TEST_P(Tunnel, CheckStopsAtTheFirstUrlThatAnswers)
{
    {
        auto host = startHost({"/generate_204", "/alt/generate_204"});
        EXPECT_EQ(json::parse(host->ask(R"({"id":2,"cmd":"check"})"))["ok"], true);
    }
    EXPECT_EQ(nginx.accessLog("GET /generate_204 ").find("/alt/generate_204"), std::string::npos);

    auto host = startHost({"/created/generate_204", "/alt/generate_204"});
    EXPECT_EQ(json::parse(host->ask(R"({"id":3,"cmd":"check"})"))["ok"], true);
    EXPECT_NE(nginx.accessLog("GET /alt/generate_204 ").find("GET /alt/generate_204 "), std::string::npos);
}

TEST_P(Tunnel, FetchGivesStatusHeadersAndBody)
{
    auto host = startHost();
    const auto result =
        fetched(host->ask(fetchLine(2, url("/echo"), R"({"x-TOKEN":"abc","user-agent":"Probe/1"})")));
    EXPECT_EQ(result["status"], 200);
    EXPECT_EQ(result["body"], "token=abc agent=Probe/1 auth=");
    EXPECT_EQ(result["headers"]["x-multi"], "one");  // the first of repeated headers
    EXPECT_EQ(result["headers"]["content-type"], "text/plain");
    EXPECT_EQ(result.dump().substr(0, 8), R"({"body":)");

    const auto teapot = fetched(host->ask(fetchLine(3, url("/teapot"))));
    EXPECT_EQ(teapot["status"], 418);
    EXPECT_EQ(teapot["body"], "short and stout");
    EXPECT_EQ(fetched(host->ask(fetchLine(4, url("/nothing-here"))))["status"], 404);
}

TEST_P(Tunnel, FetchKeepsTheFirst4MiBOfALargerBody)
{
    auto host = startHost();
    const auto result = fetched(host->ask(fetchLine(2, url("/big.bin"))));
    EXPECT_EQ(result["status"], 200);
    EXPECT_EQ(result["body"].get<std::string>(), std::string(4 << 20, 'b'));
}

TEST_P(Tunnel, TrafficCountsWhatWentThroughTheProxyOnly)
{
    auto host = startHost();
    const auto totals = [&](int id) {
        const auto reply = json::parse(host->ask(R"({"id":)" + std::to_string(id) + R"(,"cmd":"traffic"})"));
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        return json::parse(reply.value("result", std::string(R"({"up":0,"down":0})")));
    };
    const auto before = totals(2);
    fetched(host->ask(fetchLine(3, url("/big.bin"))));
    const auto after = totals(4);
    const bool proxied = GetParam().host == std::string(kProxied.host);
    EXPECT_EQ(after["down"].get<std::uint64_t>() >= before["down"].get<std::uint64_t>() + (1u << 20), proxied)
        << after.dump();
    EXPECT_EQ(after["up"].get<std::uint64_t>() > before["up"].get<std::uint64_t>(), proxied) << after.dump();
}

TEST_P(Tunnel, FetchReplacesBytesThatAreNotUtf8)
{
    auto host = startHost();
    EXPECT_EQ(fetched(host->ask(fetchLine(2, url("/bytes.txt"))))["body"], "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST_P(Tunnel, FetchFollowsRedirectsButNotForever)
{
    auto host = startHost();
    // /away sends to 127.0.0.1, which the tunnel reaches directly.
    const auto away = fetched(host->ask(fetchLine(2, url("/away"))));
    EXPECT_EQ(away["status"], 200);
    EXPECT_EQ(away["body"], "127.0.0.1");

    const auto loop = json::parse(host->ask(fetchLine(3, url("/loop"))));
    EXPECT_EQ(loop["ok"], false);
    EXPECT_NE(loop.value("error", "").find("stopped after 10 redirects"), std::string::npos) << loop.dump();
}

TEST_P(Tunnel, FetchRefusesHeadersThatWouldBreakTheRequest)
{
    auto host = startHost();
    const auto reply = json::parse(host->ask(fetchLine(2, url("/echo"), R"({"X-Token":"a\r\nX-Evil: 1"})")));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply.value("error", "").find("X-Token"), std::string::npos) << reply.dump();
    EXPECT_EQ(nginx.accessLog().find("/echo"), std::string::npos);  // nothing was sent
}

TEST_P(Tunnel, FetchOfABadUrlFailsWithTheClientsMessage)
{
    auto host = startHost();
    for (const auto* bad : {"ftp://localhost/", "https:///path", "not a url", "https://local host/"}) {
        const auto reply = json::parse(host->ask(fetchLine(2, bad)));
        EXPECT_EQ(reply["ok"], false) << bad;
        EXPECT_FALSE(reply.value("error", "").empty()) << bad;
    }
}

TEST_P(Tunnel, CertificatesAreVerifiedAgainstTheTrustStore)
{
    // Without the test CA in its trust store the host must refuse the server.
    HostProcess host;
    EXPECT_EQ(host.ask(startLine(1, tovra::test::tunnelConfig(socks.port()))), R"({"id":1,"ok":true})");
    const auto reply = json::parse(host.ask(fetchLine(2, url("/ip"))));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply.value("error", "").find("certificate"), std::string::npos) << reply.dump();
}

INSTANTIATE_TEST_SUITE_P(Route, Tunnel, ::testing::Values(kProxied, kDirect), routeName);
