// The configuration rewrite for the host and the choice of the gateway block.

#include "app/vpn/vpn_config.h"

#include <gtest/gtest.h>

#include "app/model/models.h"

namespace tovra {
namespace {

const QString kLogDir = QStringLiteral("/var/log/Tovra VPN");

Json baseConfig()
{
    return Json::parse(
        R"({"log":{"loglevel":"debug","access":"/tmp/a.log"},)"
        R"("inbounds":[{"tag":"socks-in","protocol":"socks","settings":{"udp":true}},)"
        R"({"tag":"tun-in","protocol":"tun","settings":{"name":"old"}}],)"
        R"("outbounds":[{"tag":"proxy"},{"tag":"direct"}],)"
        R"("dns":{"servers":["1.1.1.1","https://dns.example/dns-query","localhost",{"address":"9.9.9.9"},"2606:4700::1111","8.8.8.8"]},)"
        R"("routing":{"rules":[{"type":"field","ip":["geoip:private"],"outboundTag":"direct"}]}})");
}

Json adapted(const QString& mode, const QStringList& apps, Json config = baseConfig())
{
    return adaptConfig(std::move(config), mode, apps, QStringLiteral("172.19.0.1/30"), kLogDir);
}

TEST(AdaptConfig, TunInboundGetsTheAdapterSettingsWithOnlyLiteralResolvers)
{
    const Json config = adapted(QStringLiteral("off"), {});
    EXPECT_EQ(
        config["inbounds"][1]["settings"].dump(),
        R"({"name":"Tovra","desc":"Tovra VPN","mtu":1500,"gateway":["172.19.0.1/30"],)"
        R"("dns":["1.1.1.1","2606:4700::1111","8.8.8.8"],"autoSystemRoutingTable":["0.0.0.0/0","::/0"],)"
        R"("autoSystemWfpBlockLeak":["dns","misconfigtun"]})");
    EXPECT_EQ(config["inbounds"][0].dump(),
              R"({"tag":"socks-in","protocol":"socks","settings":{"udp":true}})");
}

TEST(AdaptConfig, LogGoesToTheEngineLogInTheLogFolderAndKeysKeepTheirOrder)
{
    const std::string text = adapted(QStringLiteral("off"), {}).dump();
    EXPECT_TRUE(text.starts_with(
        R"({"log":{"loglevel":"warning","error":"/var/log/Tovra VPN/xray.log"},"inbounds":)"))
        << text;
}

TEST(AdaptConfig, BypassPutsOneProcessRuleFirst)
{
    const Json rules = adapted(QStringLiteral("bypass"), {QStringLiteral("chrome.exe"), QStringLiteral("  "),
                                                          QStringLiteral(" steam.exe ")})["routing"]["rules"];
    EXPECT_EQ(rules.dump(),
              R"([{"type":"field","process":["chrome.exe"," steam.exe "],"outboundTag":"direct"},)"
              R"({"type":"field","ip":["geoip:private"],"outboundTag":"direct"}])");
}

TEST(AdaptConfig, OnlyPutsDnsThenProcessesThroughTheProxyAndTheRestDirectFirst)
{
    const Json rules = adapted(QStringLiteral("only"), {QStringLiteral("telegram.exe")})["routing"]["rules"];
    EXPECT_EQ(rules.dump(), R"([{"type":"field","port":"53","outboundTag":"proxy"},)"
                            R"({"type":"field","process":["telegram.exe"],"outboundTag":"proxy"},)"
                            R"({"type":"field","network":"tcp,udp","outboundTag":"direct"},)"
                            R"({"type":"field","ip":["geoip:private"],"outboundTag":"direct"}])");
}

TEST(AdaptConfig, RulesStayUntouchedWithoutProgramsOrWithModeOff)
{
    const std::string original = R"([{"type":"field","ip":["geoip:private"],"outboundTag":"direct"}])";
    struct Case
    {
        const char* mode;
        QStringList apps;
    };
    for (const auto& c :
         {Case{"only", {}}, Case{"only", {QStringLiteral(""), QStringLiteral(" \t")}},
          Case{"off", {QStringLiteral("chrome.exe")}}, Case{"sideways", {QStringLiteral("chrome.exe")}}})
        EXPECT_EQ(adapted(QString::fromLatin1(c.mode), c.apps)["routing"]["rules"].dump(), original)
            << c.mode;
}

TEST(AdaptConfig, MissingPartsAreRaised)
{
    struct Case
    {
        const char* config;
        const char* mode;
    };
    for (const auto& c : {Case{"[1]", "off"}, Case{R"({"outbounds":[]})", "off"},
                          Case{R"({"inbounds":[{"protocol":"tun"}]})", "off"},
                          Case{R"({"inbounds":[{"protocol":"tun"}],"dns":{"servers":[]}})", "only"}})
        EXPECT_THROW(adapted(QString::fromLatin1(c.mode), {QStringLiteral("a.exe")}, Json::parse(c.config)),
                     JsonFormatError)
            << c.config;
    // Without a TUN inbound the resolvers are not needed, and with mode off no rules.
    EXPECT_NO_THROW(adapted(QStringLiteral("off"), {QStringLiteral("a.exe")},
                            Json::parse(R"({"inbounds":[{"protocol":"socks"}]})")));
}

TEST(HasTunInbound, FindsAnInboundOfProtocolTunAnywhereInTheList)
{
    struct Case
    {
        const char* config;
        bool tun;
    };
    for (const auto& c : {Case{R"({"inbounds":[{"protocol":"socks"},{"protocol":"tun"}]})", true},
                          Case{R"({"inbounds":[{"protocol":"socks"}]})", false},
                          Case{R"({"inbounds":{"protocol":"tun"}})", false}, Case{R"({})", false},
                          Case{R"([{"protocol":"tun"}])", false}})
        EXPECT_EQ(hasTunInbound(Json::parse(c.config)), c.tun) << c.config;
}

TEST(PickGateway, TakesTheFirstFreeBlockIgnoringAnythingButDottedIpv4)
{
    struct Case
    {
        QStringList used;
        const char* chosen;
    };
    const Case cases[] = {
        {{}, "172.19.0.1/30"},
        {{QStringLiteral("192.168.1.10"), QStringLiteral("::1"), QStringLiteral("fe80::1%eth0")},
         "172.19.0.1/30"},
        {{QStringLiteral("172.19.0.2")}, "172.31.251.1/30"},
        {{QStringLiteral("172.19.0.4")}, "172.19.0.1/30"},  // the next block
        {{QStringLiteral("172.19.0.3"), QStringLiteral("172.31.251.0")}, "10.211.67.1/30"},
        {{QStringLiteral("172.19.0.1"), QStringLiteral("172.31.251.1"), QStringLiteral("10.211.67.2")},
         "192.168.253.1/30"},
        {{QStringLiteral("172.19.0.1"), QStringLiteral("172.31.251.1"), QStringLiteral("10.211.67.2"),
          QStringLiteral("192.168.253.3")},
         "172.19.0.1/30"},
        {{QStringLiteral("::ffff:172.19.0.1"), QStringLiteral("172.19.0.1/30"), QStringLiteral("172.19.0")},
         "172.19.0.1/30"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pickGateway(c.used), QString::fromLatin1(c.chosen)) << c.used.join(' ').toStdString();
}

TEST(PickGateway, FoldsDottedTextFirstPartHighest)
{
    EXPECT_EQ(ip4(QStringLiteral("172.19.0.1")), 0xAC130001u);
    EXPECT_EQ(ip4(QStringLiteral("0.0.1.0")), 256u);
}

}  // namespace
}  // namespace tovra
