// The "tls" security with a browser's hello (our TLS 1.3 client) against the real servers, seen from a
// relay on the path: each fingerprint's JA4 on the wire is the browser's and carries traffic, a server
// that speaks only TLS 1.2 (nginx in front of v2ray) is reached through OpenSSL's client from the second
// connection on, and the app's own configuration of a trojan link with fp=chrome sends Chrome's hello.

#include <gtest/gtest.h>

#include "tests/host/host_process.h"
#include "tests/protocols/engine_client.h"
#include "tests/protocols/interop_outbounds.h"
#include "tests/support/nginx_paths.h"
#include "tests/support/recording_relay.h"
#include "tests/tls13/ja4.h"

namespace tovra::engine::test {
namespace {

using tovra::test::RecordingRelay;

const std::string kChromeJa4 = "t13d1516h2_8daaf6152771_d8a2da3f94cd";
const std::string kFirefoxJa4 = "t13d1717h2_5b57614c22b0_3cbfd9057e0d";
const std::string kSafariJa4 = "t13d2013h2_a09f3c656075_7f0f34a4126d";

std::string ja4Of(const std::string& sent)
{
    const auto message = tovra::test::helloOnTheWire(sent);
    const auto hello = message ? tovra::test::parseClientHello(*message) : std::nullopt;
    return hello ? tovra::test::ja4(*hello) : "no ClientHello in " + std::to_string(sent.size()) + " bytes";
}

// The peers' TLS servers with the relay's port in place of theirs.
json throughRelay(json outbound, const RecordingRelay& relay)
{
    outbound["settings"].begin()->at(0)["port"] = relay.port();
    return outbound;
}

class BrowserTls : public tovra::test::WithPeers<>
{
};

TEST_F(BrowserTls, EachFingerprintSendsItsBrowsersJa4AndCarriesTraffic)
{
    struct Case
    {
        const char* fingerprint;
        const std::string& ja4;
        bool fragmented;
    };
    const Case cases[] = {{"chrome", kChromeJa4, false},   {"chrome", kChromeJa4, true},
                          {"firefox", kFirefoxJa4, false}, {"safari", kSafariJa4, true},
                          {"edge", kChromeJa4, false},     {"ios", kSafariJa4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fingerprint) + (c.fragmented ? " fragmented" : ""));
        RecordingRelay relay(peers->trojanPort);
        json stream = tcpTls(*peers, {{"fingerprint", c.fingerprint}});
        if (c.fragmented)
            stream["finalmask"] = kFragment;
        EngineWith engine(throughRelay(trojan(0, tovra::test::kTrojanPassword, stream), relay));
        ASSERT_EQ(engine.error, "");
        const auto page =
            runTask(fetch(engine.instance(), peers->httpPort, "/medium", std::chrono::seconds(20)));
        EXPECT_EQ(page.bodySha256, peers->mediumSha256) << page.error;
        ASSERT_EQ(relay.sent().size(), 1u);
        EXPECT_EQ(ja4Of(relay.sent()[0]), c.ja4);
    }
}

TEST_F(BrowserTls, WithoutAFingerprintTheHelloIsOpenSsls)
{
    RecordingRelay relay(peers->trojanPort);
    EngineWith engine(throughRelay(trojan(0, tovra::test::kTrojanPassword, tcpTls(*peers)), relay));
    ASSERT_EQ(engine.error, "");
    EXPECT_EQ(
        runTask(fetch(engine.instance(), peers->httpPort, "/index.txt", std::chrono::seconds(10))).status,
        200);
    ASSERT_EQ(relay.sent().size(), 1u);
    const std::string ja4 = ja4Of(relay.sent()[0]);
    EXPECT_EQ(ja4.substr(0, 4), "t13d");
    EXPECT_NE(ja4, kChromeJa4);
}

// nginx with TLS 1.2 only, passing WebSocket on to v2ray's VLESS inbound: an old front server.
class Tls12Front
{
public:
    Tls12Front(const tovra::test::Peers& peers)
    {
        namespace fs = std::filesystem;
        for (const char* sub : {"logs", "tmp"})
            fs::create_directories(_dir / sub);
        fs::permissions(_dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        _process = tovra::test::startServer(
            "nginx-tls12", _dir / "nginx.log",
            [&] {
                port = tovra::test::freePort();
                const std::string d = _dir.path().string();
                tovra::test::writeFile(
                    _dir / "nginx.conf",
                    "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                        "/logs/error.log warn;\nevents { worker_connections 64; }\nhttp {\n  access_log "
                        "off;\n" +
                        tovra::test::nginxScratchPaths(d) + "  server {\n    listen 127.0.0.1:" +
                        std::to_string(port) + " ssl;\n    ssl_certificate " + peers.pki.fullChain.string() +
                        ";\n    ssl_certificate_key " + peers.pki.serverKey.string() +
                        ";\n    ssl_protocols TLSv1.2;\n    location /vlws {\n      proxy_pass "
                        "http://127.0.0.1:" +
                        std::to_string(peers.v2rayPorts.at("in-vless-ws")) +
                        ";\n      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
                        "      proxy_set_header Connection \"upgrade\";\n    }\n  }\n}\n");
                return std::vector<std::string>{"nginx",           "-e", d + "/logs/nginx.err", "-p", d, "-c",
                                                d + "/nginx.conf", "-g", "daemon off;"};
            },
            [&] { return std::vector<int>{port}; });
    }
    int port = 0;

private:
    tovra::test::TempDir _dir;
    std::unique_ptr<tovra::test::ChildProcess> _process;
};

TEST_F(BrowserTls, ATls12OnlyServerIsReachedThroughOpenSslFromTheNextConnectionOn)
{
    Tls12Front front(*peers);
    RecordingRelay relay(front.port);
    tovra::test::TempDir logs;
    const auto logFile = logs / "engine.log";
    json stream = ws("/vlws", true, *peers);
    stream["tlsSettings"]["fingerprint"] = "chrome";
    EngineWith engine(throughRelay(vless(0, tovra::test::kVlessId, stream), relay),
                      {{"loglevel", "warning"}, {"error", logFile.string()}});
    ASSERT_EQ(engine.error, "");
    const auto first =
        runTask(fetch(engine.instance(), peers->httpPort, "/index.txt", std::chrono::seconds(10)));
    EXPECT_NE(first.status, 200);
    EXPECT_NE(first.error.find("TLS 1.2"), std::string::npos) << first.error;
    for (int i = 0; i < 2; ++i) {
        const auto again =
            runTask(fetch(engine.instance(), peers->httpPort, "/index.txt", std::chrono::seconds(10)));
        EXPECT_EQ(again.status, 200) << again.error;
    }
    const auto sent = relay.sent();
    ASSERT_EQ(sent.size(), 3u);
    // Chrome's suites; WebSocket asks for HTTP/1.1 alone, which also leaves out ALPS.
    EXPECT_EQ(ja4Of(sent[0]), "t13d1515h1_8daaf6152771_0a20fe35d3a5");
    EXPECT_NE(ja4Of(sent[1]), ja4Of(sent[0]));
    EXPECT_EQ(ja4Of(sent[2]), ja4Of(sent[1]));
    // Said once, not on every connection.
    const std::string log = tovra::test::readFile(logFile);
    std::size_t said = 0;
    for (auto at = log.find("answered the browser's hello with TLS 1.2"); at != std::string::npos;
         at = log.find("answered the browser's hello with TLS 1.2", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << log;
}

TEST_F(BrowserTls, TheAppsConfigurationOfATrojanLinkWithChromeSendsChromesHello)
{
    RecordingRelay relay(peers->trojanPort);
    const std::string link = "trojan://" + std::string(tovra::test::kTrojanPassword) +
                             "@127.0.0.1:" + std::to_string(relay.port()) +
                             "?security=tls&sni=peer.test&fp=chrome#trojan";
    const auto built = tovra::test::runProgram({TOVRA_TOVRACTL, "config", link});
    ASSERT_EQ(built.status, 0) << built.output;
    json config = json::parse(built.output);
    // No TUN adapter here: the host's own fetch takes the same outbounds and rules.
    config["inbounds"] = json::array();
    tovra::test::HostProcess host({{"SSL_CERT_FILE", peers->pki.caCert.string()}});
    ASSERT_EQ(host.ask(tovra::test::startLine(1, config.dump())), R"({"id":1,"ok":true})") << host.errorLog();
    const std::string url = "http://localhost:" + std::to_string(peers->httpPort) + "/index.txt";
    const auto reply =
        json::parse(host.ask(R"({"id":2,"cmd":"fetch","url":)" + json(url).dump() + R"(,"timeout":10000})"));
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump() << host.errorLog();
    EXPECT_EQ(json::parse(reply.value("result", std::string("{}")))["body"], "hello through the proxy\n");
    const auto sent = relay.sent();
    ASSERT_FALSE(sent.empty());
    for (const std::string& connection : sent)
        EXPECT_EQ(ja4Of(connection), kChromeJa4);
}

}  // namespace
}  // namespace tovra::engine::test
