// Certificate checks of the TLS layer against trojan (a real TLS 1.3 server with the test PKI's leaf).

#include <gtest/gtest.h>

#include "engine/crypto/digest.h"
#include "tests/protocols/engine_client.h"
#include "tests/protocols/interop_outbounds.h"

namespace tovra::engine::test {
namespace {

class TlsChecks : public tovra::test::WithPeers<>
{
protected:
    std::string leafSha256()
    {
        const auto r = tovra::test::runProgram(
            {"sh", "-c",
             "openssl x509 -in '" + peers->pki.serverCert.string() + "' -outform DER | sha256sum"});
        return r.output.substr(0, 64);
    }
    Fetched get(json tlsExtra)
    {
        EngineWith engine(
            trojan(peers->trojanPort, tovra::test::kTrojanPassword, tcpTls(*peers, std::move(tlsExtra))));
        if (!engine.error.empty()) {
            Fetched failed;
            failed.error = "config: " + engine.error;
            return failed;
        }
        return runTask(fetch(engine.instance(), peers->httpPort, "/index.txt", std::chrono::seconds(10)));
    }
};

TEST_F(TlsChecks, PinnedLeafIsAcceptedAndAnyOtherPinRefused)
{
    std::string pin = leafSha256();
    std::string colons;
    for (std::size_t i = 0; i < pin.size(); i += 2)
        colons += (i ? ":" : "") + pin.substr(i, 2);
    EXPECT_EQ(get({{"pinnedPeerCertSha256", colons}}).status, 200);
    EXPECT_EQ(get({{"pinnedPeerCertSha256", std::string(64, 'a') + "," + pin}}).status, 200);
    const auto refused = get({{"pinnedPeerCertSha256", std::string(64, 'a')}});
    EXPECT_NE(refused.status, 200);
    EXPECT_NE(refused.error.find("pinned"), std::string::npos) << refused.error;
}

TEST_F(TlsChecks, NameMismatchAndUnknownCaAreRefused)
{
    const auto wrongName = get({{"serverName", "other.test"}});
    EXPECT_NE(wrongName.status, 200);
    EXPECT_NE(wrongName.error.find("certificate"), std::string::npos) << wrongName.error;
    // The certificate is checked against verifyPeerCertByName when it is given, whatever the SNI.
    EXPECT_EQ(get({{"serverName", "other.test"}, {"verifyPeerCertByName", "peer.test"}}).status, 200);
    EXPECT_NE(get({{"certificates", json::array()}}).status, 200);
}

TEST_F(TlsChecks, EveryFingerprintCompletesAHandshake)
{
    for (const char* fp : {"chrome", "firefox", "safari", "ios", "edge", "random", ""})
        EXPECT_EQ(get({{"fingerprint", fp}}).status, 200) << fp;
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
