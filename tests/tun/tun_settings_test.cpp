#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/inbound/tun.h"

namespace tovra::engine {
namespace {

netstack::TunSettings parse(const std::string& json)
{
    const auto value = nlohmann::json::parse(json);
    return parseTunSettings(JsonNode(value, "inbounds[0].settings"));
}

TEST(TunSettings, ReadsWhatTheAppWrites)
{
    const auto s = parse(R"({"name":"Tovra","desc":"Tovra VPN","mtu":1500,"gateway":["172.31.251.1/30"],
        "dns":["1.1.1.1","2606:4700:4700::1111"],"autoSystemRoutingTable":["0.0.0.0/0"],
        "autoSystemWfpBlockLeak":["dns","misconfigtun"]})");
    EXPECT_EQ(s.name, "Tovra");
    EXPECT_EQ(s.desc, "Tovra VPN");
    EXPECT_EQ(s.mtu, 1500);
    EXPECT_EQ(s.gateway4.toString(), "172.31.251.1/30");
    EXPECT_EQ(netstack::peerAddress(s.gateway4).toAsio().to_string(), "172.31.251.2");
    EXPECT_EQ(s.gateway6.toString(), "fdfe:dcba:9876::1/126") << "a private IPv6 block of our own";
    ASSERT_EQ(s.dns.size(), 2u);
    EXPECT_EQ(s.dns[1].toAsio().to_string(), "2606:4700:4700::1111");
    ASSERT_EQ(s.routes.size(), 1u);
    EXPECT_EQ(s.routes[0].toString(), "0.0.0.0/0");
    EXPECT_TRUE(s.blockDnsLeak);
    EXPECT_TRUE(s.blockMisconfiguredLeak);
}

TEST(TunSettings, DefaultsAreTheTunnelConfigurationsOwn)
{
    const auto s = parse(R"({"name":"tunnel0","mtu":1500})");
    EXPECT_EQ(s.gateway4.toString(), "172.19.0.1/30");
    EXPECT_TRUE(s.routes.empty()) << "no system routes unless asked";
    EXPECT_FALSE(s.blockDnsLeak);
}

TEST(TunSettings, FaultsNameTheirPath)
{
    const std::pair<const char*, const char*> cases[] = {
        {R"({"name":"bad name; rm"})", "inbounds[0].settings.name: expected 1 to 15 letters"},
        {R"({"name":"a-very-long-adapter-name"})", "inbounds[0].settings.name: expected 1 to 15"},
        {R"({"mtu":100})", "inbounds[0].settings.mtu"},
        {R"({"gateway":["172.19.0.1/31"]})",
         "inbounds[0].settings.gateway[0]: the block must hold two addresses"},
        {R"({"gateway":"nonsense"})", "inbounds[0].settings.gateway: expected an IP address or CIDR block"},
        {R"({"dns":["1.1.1.0/24"]})", "inbounds[0].settings.dns[0]: expected an IP address"},
        {R"({"autoSystemRoutingTable":["0.0.0.0/0","x"]})",
         "inbounds[0].settings.autoSystemRoutingTable[1]: expected an IP address or CIDR block"},
        {R"({"autoSystemWfpBlockLeak":["dns","all"]})",
         "inbounds[0].settings.autoSystemWfpBlockLeak[1]: unknown value \"all\""},
    };
    for (const auto& [json, message] : cases) {
        try {
            parse(json);
            ADD_FAILURE() << json << " loaded";
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
        }
    }
}

TEST(TunSettings, AConfigurationWithATunInboundLoads)
{
    const auto loaded = loadConfig(R"({"inbounds":[{"tag":"tun","protocol":"tun","port":0,
        "settings":{"name":"tunnel0","mtu":1500},"sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}}],
        "outbounds":[{"tag":"direct","protocol":"freedom"}]})");
    EXPECT_TRUE(loaded) << loaded.error();
    const auto bad = loadConfig(R"({"inbounds":[{"protocol":"tun","settings":{"mtu":"big"}}],
        "outbounds":[{"protocol":"freedom"}]})");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("inbounds[0].settings.mtu"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace tovra::engine
