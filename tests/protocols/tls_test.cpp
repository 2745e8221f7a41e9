// Certificate checks of the TLS layer against trojan (a real TLS 1.3 server with the test PKI's leaf),
// for both clients: OpenSSL's (no "fingerprint") and ours with a browser's hello ("chrome").

#include <gtest/gtest.h>

#include "engine/crypto/digest.h"
#include "tests/protocols/engine_client.h"
#include "tests/protocols/interop_outbounds.h"
#include "tests/tls13/tls_peer.h"

namespace tovra::engine::test {
namespace {

class TlsFingerprints : public tovra::test::WithPeers<>
{
};

class TlsChecks : public tovra::test::WithPeers<::testing::TestWithParam<const char*>>
{
protected:
    std::string leafSha256()
    {
        const auto r = tovra::test::runProgram(
            {"sh", "-c",
             "openssl x509 -in '" + peers->pki.serverCert.string() + "' -outform DER | sha256sum"});
        return r.output.substr(0, 64);
    }
    // The last of `times` fetches through one engine; the later ones resume the first one's TLS session
    // where the client keeps tickets.
    Fetched get(json tlsExtra, int port = 0, int times = 1)
    {
        if (!tlsExtra.contains("fingerprint"))
            tlsExtra["fingerprint"] = GetParam();
        EngineWith engine(trojan(port ? port : peers->trojanPort, tovra::test::kTrojanPassword,
                                 tcpTls(*peers, std::move(tlsExtra))));
        if (!engine.error.empty()) {
            Fetched failed;
            failed.error = "config: " + engine.error;
            return failed;
        }
        Fetched last;
        for (int i = 0; i < times && last.error.empty(); ++i)
            last = runTask(fetch(engine.instance(), peers->httpPort, "/index.txt", std::chrono::seconds(10)));
        return last;
    }
};

TEST_P(TlsChecks, PinnedLeafIsAcceptedAndAnyOtherPinRefused)
{
    std::string pin = leafSha256();
    std::string colons;
    for (std::size_t i = 0; i < pin.size(); i += 2)
        colons += (i ? ":" : "") + pin.substr(i, 2);
    EXPECT_EQ(get({{"pinnedPeerCertSha256", colons}}, 0, 3).status, 200);
    EXPECT_EQ(get({{"pinnedPeerCertSha256", std::string(64, 'a') + "," + pin}}).status, 200);
    const auto refused = get({{"pinnedPeerCertSha256", std::string(64, 'a')}});
    EXPECT_NE(refused.status, 200);
    EXPECT_NE(refused.error.find("pinned"), std::string::npos) << refused.error;
}

TEST_P(TlsChecks, WrongNameUnknownCaAndExpiredLeafAreRefused)
{
    tovra::test::TlsPeer expired(peers->pki, {.chain = peers->pki.expiredChain.string()});
    struct Case
    {
        const char* name;
        json tls;
        int port;
        const char* why;
    };
    const Case cases[] = {
        {"wrong name", {{"serverName", "other.test"}}, 0, "hostname mismatch"},
        {"unknown CA", {{"certificates", json::array()}}, 0, "self-signed certificate in certificate chain"},
        {"expired", json::object(), expired.port(), "certificate has expired"},
    };
    for (const Case& c : cases) {
        const auto refused = get(c.tls, c.port);
        EXPECT_NE(refused.status, 200) << c.name;
        EXPECT_NE(refused.error.find("certificate rejected"), std::string::npos)
            << c.name << ": " << refused.error;
        EXPECT_NE(refused.error.find(c.why), std::string::npos) << c.name << ": " << refused.error;
    }
    EXPECT_EQ(expired.echoed(), 0u);
    // The certificate is checked against verifyPeerCertByName when it is given, whatever the SNI.
    EXPECT_EQ(get({{"serverName", "other.test"}, {"verifyPeerCertByName", "peer.test"}}).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Clients, TlsChecks, ::testing::Values("", "chrome"),
                         [](const auto& info) { return std::string(*info.param ? "Browser" : "OpenSsl"); });

TEST_F(TlsFingerprints, EveryFingerprintCompletesAHandshake)
{
    for (const char* fp :
         {"chrome", "firefox", "safari", "ios", "edge", "random", "randomized", "randomizednoalpn", ""}) {
        EngineWith engine(
            trojan(peers->trojanPort, tovra::test::kTrojanPassword, tcpTls(*peers, {{"fingerprint", fp}})));
        ASSERT_EQ(engine.error, "") << fp;
        EXPECT_EQ(
            runTask(fetch(engine.instance(), peers->httpPort, "/index.txt", std::chrono::seconds(10))).status,
            200)
            << fp;
    }
}

TEST(TlsConfig, BadFingerprintAndPinsFailToLoad)
{
    const auto bad = [](json tls) {
        json outbound = {
            {"tag", "proxy"},
            {"protocol", "trojan"},
            {"settings",
             {{"servers", json::array({{{"address", "127.0.0.1"}, {"port", 1}, {"password", "x"}}})}}},
            {"streamSettings", {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", std::move(tls)}}}};
        auto loaded = loadConfig(json{{"outbounds", json::array({outbound})}}.dump());
        return loaded ? std::string() : loaded.error();
    };
    EXPECT_NE(bad({{"fingerprint", "netscape"}}).find("fingerprint"), std::string::npos);
    EXPECT_NE(bad({{"pinnedPeerCertSha256", "abcd"}}).find("pinnedPeerCertSha256"), std::string::npos);
    EXPECT_EQ(bad({{"fingerprint", "chrome"}}), "");
}

}  // namespace
}  // namespace tovra::engine::test
