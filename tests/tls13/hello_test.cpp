// Our ClientHellos read back as a fingerprinting tool reads them: each browser's JA4 as published for
// it, Firefox's fixed JA3, Chrome's extension order shuffled on every connection.

#include <set>

#include <gtest/gtest.h>

#include "engine/tls13/client_hello.h"
#include "tests/tls13/ja4.h"

namespace tovra::engine::tls13 {
namespace {

using tovra::test::parseClientHello;

ByteVector helloOf(std::string_view fingerprint, const std::string& serverName = "www.example.com")
{
    return buildClientHello(planHello(*helloShape(fingerprint), serverName, {}));
}

TEST(ClientHello, EachBrowserHasItsPublishedJa4)
{
    const std::string chrome = "t13d1516h2_8daaf6152771_d8a2da3f94cd";
    const std::string firefox = "t13d1717h2_5b57614c22b0_3cbfd9057e0d";
    const std::string safari = "t13d2013h2_a09f3c656075_7f0f34a4126d";
    const std::pair<const char*, std::string> cases[] = {
        {"chrome", chrome}, {"android", chrome},  {"edge", chrome},   {"360", chrome}, {"qq", chrome},
        {"", chrome},       {"firefox", firefox}, {"safari", safari}, {"ios", safari},
    };
    for (const auto& [fingerprint, expected] : cases) {
        const auto hello = parseClientHello(helloOf(fingerprint));
        ASSERT_TRUE(hello) << fingerprint;
        EXPECT_EQ(tovra::test::ja4(*hello), expected) << fingerprint;
    }
}

TEST(ClientHello, FirefoxSendsItsExtensionsInItsOwnFixedOrder)
{
    const auto hello = parseClientHello(helloOf("firefox"));
    ASSERT_TRUE(hello);
    EXPECT_EQ(tovra::test::ja3(*hello),
              "771,4865-4867-4866-49195-49199-52393-52392-49196-49200-49162-49161-49171-49172-156-157-47-53,"
              "0-23-65281-10-11-35-16-5-34-18-51-43-13-45-28-27-65037,29-23-24-25-256-257,0");
}

TEST(ClientHello, ChromeShufflesItsExtensionsBetweenGreaseEnds)
{
    std::set<std::string> orders, ja4s;
    for (int i = 0; i < 20; ++i) {
        const auto hello = parseClientHello(helloOf("chrome"));
        ASSERT_TRUE(hello);
        EXPECT_TRUE(tovra::test::isGrease(hello->extensions.front()));
        EXPECT_TRUE(tovra::test::isGrease(hello->extensions.back()));
        EXPECT_NE(hello->extensions.front(), hello->extensions.back());
        EXPECT_TRUE(tovra::test::isGrease(hello->ciphers.front()));
        orders.insert(tovra::test::ja3(*hello));
        ja4s.insert(tovra::test::ja4(*hello));
    }
    EXPECT_GT(orders.size(), 10u);
    EXPECT_EQ(ja4s.size(), 1u);
}

TEST(ClientHello, RandomizedShapesDifferAndRandomPicksABrowser)
{
    std::set<std::string> randomized, random;
    for (int i = 0; i < 20; ++i) {
        const auto a = parseClientHello(helloOf("randomized"));
        const auto b = parseClientHello(helloOf("random"));
        ASSERT_TRUE(a && b);
        randomized.insert(tovra::test::ja3(*a));
        random.insert(tovra::test::ja4(*b));
    }
    EXPECT_GT(randomized.size(), 10u);
    EXPECT_GT(random.size(), 1u);
}

TEST(ClientHello, AnAddressGetsNoServerNameAndTheLengthsHold)
{
    for (std::string_view fp : fingerprintNames()) {
        const auto byName = parseClientHello(helloOf(fp));
        const auto byAddress = parseClientHello(helloOf(fp, "192.0.2.7"));
        ASSERT_TRUE(byName && byAddress) << fp;
        EXPECT_TRUE(byName->sni) << fp;
        EXPECT_FALSE(byAddress->sni) << fp;
        EXPECT_EQ(tovra::test::ja4(*byAddress).substr(3, 1), "i") << fp;
    }
}

}  // namespace
}  // namespace tovra::engine::tls13
