#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "engine/config/config.h"
#include "tests/support/process.h"

namespace tovra::engine {
namespace {

struct BadConfig
{
    const char* json;
    const char* message;
};

class ConfigLoaderRejects : public ::testing::TestWithParam<BadConfig>
{
};

TEST_P(ConfigLoaderRejects, NamingThePathAndTheValue)
{
    tovra::test::TempDir empty;
    auto result = loadConfig(GetParam().json, LoadOptions{empty.path()});
    ASSERT_FALSE(result);
    std::string expected = GetParam().message;
    auto at = expected.find("@DIR@");
    if (at != std::string::npos)
        expected.replace(at, 5, empty.path().string());
    EXPECT_EQ(result.error(), expected);
}

#define OUTBOUNDS(x) "{\"outbounds\":[" x "]}"
#define FREEDOM "{\"tag\":\"direct\",\"protocol\":\"freedom\"}"
#define TAIL "\"outbounds\":[" FREEDOM "]}"
#define RULES(x) "{\"outbounds\":[" FREEDOM "],\"routing\":{\"rules\":[" x "]}}"

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigLoaderRejects,
    ::testing::Values(
        BadConfig{"[]", "configuration: expected object"},
        BadConfig{"{\"outbounds\":{}}", "outbounds: expected array"},
        BadConfig{"{\"outbounds\":[]}", "outbounds: no outbound"},
        BadConfig{OUTBOUNDS("5"), "outbounds[0]: expected object"},
        BadConfig{OUTBOUNDS("{\"protocol\":\"foo\"}"), "outbounds[0].protocol: unknown value \"foo\""},
        BadConfig{OUTBOUNDS("{\"protocol\":\"wireguard\"}"),
                  "outbounds[0].protocol: unsupported value \"wireguard\""},
        BadConfig{OUTBOUNDS("{\"protocol\":7}"), "outbounds[0].protocol: expected string"},
        BadConfig{OUTBOUNDS("{\"protocol\":\"freedom\",\"streamSettings\":{\"network\":\"foo\"}}"),
                  "outbounds[0].streamSettings.network: unknown value \"foo\""},
        BadConfig{OUTBOUNDS("{\"protocol\":\"freedom\",\"streamSettings\":{\"network\":\"domainsocket\"}}"),
                  "outbounds[0].streamSettings.network: unsupported value \"domainsocket\""},
        BadConfig{OUTBOUNDS("{\"protocol\":\"freedom\",\"streamSettings\":{\"network\":5}}"),
                  "outbounds[0].streamSettings.network: expected string"},
        BadConfig{OUTBOUNDS("{\"protocol\":\"freedom\",\"streamSettings\":[]}"),
                  "outbounds[0].streamSettings: expected object"},
        BadConfig{OUTBOUNDS("{\"protocol\":\"freedom\",\"streamSettings\":{\"security\":\"foo\"}}"),
                  "outbounds[0].streamSettings.security: unknown value \"foo\""},
        BadConfig{OUTBOUNDS("{\"protocol\":\"freedom\",\"streamSettings\":{\"security\":\"xtls\"}}"),
                  "outbounds[0].streamSettings.security: unsupported value \"xtls\""},
        BadConfig{OUTBOUNDS("{\"protocol\":\"freedom\",\"streamSettings\":{\"finalmask\":{\"tcp\":[{\"type\":"
                            "\"noise\"}]}}}"),
                  "outbounds[0].streamSettings.finalmask.tcp[0].type: unsupported value \"noise\""},
        BadConfig{OUTBOUNDS("{\"protocol\":\"freedom\",\"streamSettings\":{\"finalmask\":[]}}"),
                  "outbounds[0].streamSettings.finalmask: expected object"},
        BadConfig{OUTBOUNDS("{\"protocol\":\"freedom\",\"settings\":{\"domainStrategy\":\"UseIPv5\"}}"),
                  "outbounds[0].settings.domainStrategy: unknown value \"UseIPv5\""},
        BadConfig{OUTBOUNDS("{\"protocol\":\"freedom\",\"mux\":{\"enabled\":\"yes\"}}"),
                  "outbounds[0].mux.enabled: expected boolean"},
        BadConfig{OUTBOUNDS("{\"protocol\":\"freedom\",\"mux\":{\"enabled\":true,\"concurrency\":2000}}"),
                  "outbounds[0].mux.concurrency: out of range -1..1024"},
        BadConfig{
            OUTBOUNDS("{\"protocol\":\"freedom\",\"mux\":{\"enabled\":true,\"xudpProxyUDP443\":\"maybe\"}}"),
            "outbounds[0].mux.xudpProxyUDP443: unknown value \"maybe\""},
        BadConfig{OUTBOUNDS("{\"protocol\":\"freedom\",\"streamSettings\":{\"network\":\"kcp\","
                            "\"kcpSettings\":{\"mtu\":100}}}"),
                  "outbounds[0].streamSettings.kcpSettings.mtu: out of range 576..1460"},
        BadConfig{OUTBOUNDS("{\"protocol\":\"freedom\",\"streamSettings\":{\"network\":\"kcp\","
                            "\"kcpSettings\":{\"header\":{\"type\":\"dns\"}}}}"),
                  "outbounds[0].streamSettings.kcpSettings.header.type: unknown value \"dns\""},
        BadConfig{OUTBOUNDS("{\"protocol\":\"freedom\",\"mux\":{\"enabled\":\"yes\"}}"),
                  "outbounds[0].mux.enabled: expected boolean"},
        // The server entry of the proxy outbounds: one server (with one user for "vnext"), address and port.
        BadConfig{OUTBOUNDS("{\"protocol\":\"vless\",\"settings\":{}}"),
                  "outbounds[0].settings.vnext: expected one server"},
        BadConfig{
            OUTBOUNDS(
                "{\"protocol\":\"vmess\",\"settings\":{\"vnext\":[{\"address\":\"a.test\",\"port\":1}]}}"),
            "outbounds[0].settings.vnext[0].users: expected one user"},
        BadConfig{OUTBOUNDS("{\"protocol\":\"vless\",\"settings\":{\"vnext\":[{\"address\":\"a.test\","
                            "\"users\":[{}]}]}}"),
                  "outbounds[0].settings.vnext[0]: expected \"address\" and \"port\""},
        BadConfig{
            OUTBOUNDS("{\"protocol\":\"vmess\",\"settings\":{\"vnext\":[{\"address\":\"a.test\",\"port\":1,"
                      "\"users\":[{\"id\":\"a-text-of-thirty-one-bytes-long\"}]}]}}"),
            "outbounds[0].settings.vnext[0].users[0].id: expected a UUID or a text of 1 to 30 bytes"},
        BadConfig{OUTBOUNDS("{\"protocol\":\"trojan\",\"settings\":{\"servers\":[]}}"),
                  "outbounds[0].settings.servers: expected one server"},
        BadConfig{
            OUTBOUNDS("{\"protocol\":\"shadowsocks\",\"settings\":{\"servers\":[{\"address\":\"a.test\"}]}}"),
            "outbounds[0].settings.servers[0]: expected \"address\" and \"port\""},
        BadConfig{
            OUTBOUNDS(
                "{\"protocol\":\"trojan\",\"settings\":{\"servers\":[{\"port\":1,\"password\":\"p\"}]}}"),
            "outbounds[0].settings.servers[0]: expected \"address\" and \"port\""},
        BadConfig{OUTBOUNDS(FREEDOM "," FREEDOM), "outbounds[1].tag: duplicate \"direct\""},
        BadConfig{
            OUTBOUNDS(
                "{\"protocol\":\"freedom\",\"streamSettings\":{\"sockopt\":{\"dialerProxy\":\"nowhere\"}}}"),
            "outbounds[0].streamSettings.sockopt.dialerProxy: no outbound \"nowhere\""},
        BadConfig{OUTBOUNDS("{\"tag\":\"a\",\"protocol\":\"freedom\",\"proxySettings\":{\"tag\":\"b\"}},"
                            "{\"tag\":\"b\",\"protocol\":\"freedom\",\"proxySettings\":{\"tag\":\"a\"}}"),
                  "outbounds[0].proxySettings.tag: the chain of outbounds loops"},
        BadConfig{OUTBOUNDS("{\"tag\":\"a\",\"protocol\":\"freedom\",\"proxySettings\":{\"tag\":\"b\"}},"
                            "{\"tag\":\"b\",\"protocol\":\"freedom\",\"proxySettings\":{\"tag\":\"c\"}},"
                            "{\"tag\":\"c\",\"protocol\":\"freedom\",\"proxySettings\":{\"tag\":\"b\"}}"),
                  "outbounds[0].proxySettings.tag: the chain of outbounds loops"},
        BadConfig{OUTBOUNDS("{\"tag\":\"a\",\"protocol\":\"freedom\",\"proxySettings\":{\"tag\":\"b\"}},"
                            "{\"tag\":\"b\",\"protocol\":\"freedom\",\"proxySettings\":{\"tag\":\"gone\"}}"),
                  "outbounds[1].proxySettings.tag: no outbound \"gone\""},
        BadConfig{
            OUTBOUNDS("{\"protocol\":\"freedom\",\"streamSettings\":{\"security\":\"tls\",\"tlsSettings\":"
                      "{\"certificates\":[{\"usage\":\"verify\",\"certificateFile\":\"/dev/null\"}]}}}"),
            "outbounds[0].streamSettings.tlsSettings.certificates[0].certificateFile: \"/dev/null\" is not a "
            "regular file"},
        BadConfig{"{\"log\":{\"loglevel\":\"loud\"}," TAIL, "log.loglevel: unknown value \"loud\""},
        BadConfig{"{\"log\":{\"access\":\"/tmp/access.log\"}," TAIL,
                  "log.access: unsupported value \"/tmp/access.log\""},
        BadConfig{"{\"dns\":{\"servers\":[5]}," TAIL, "dns.servers[0]: expected string or object"},
        BadConfig{"{\"dns\":{\"servers\":[\"quic+local://1.1.1.1\"]}," TAIL,
                  "dns.servers[0]: unsupported value \"quic+local://1.1.1.1\""},
        BadConfig{"{\"dns\":{\"servers\":[{\"address\":\"1.1.1.1\",\"port\":\"x\"}]}," TAIL,
                  "dns.servers[0].port: invalid port \"x\""},
        BadConfig{"{\"dns\":{\"servers\":\"1.1.1.1\"}," TAIL, "dns.servers: expected array"},
        BadConfig{"{\"inbounds\":[{\"protocol\":\"foo\"}]," TAIL,
                  "inbounds[0].protocol: unknown value \"foo\""},
        BadConfig{"{\"inbounds\":[{\"protocol\":\"dokodemo-door\"}]," TAIL,
                  "inbounds[0].protocol: unsupported value \"dokodemo-door\""},
        BadConfig{"{\"inbounds\":[{\"protocol\":\"socks\",\"port\":\"abc\"}]," TAIL,
                  "inbounds[0].port: invalid port \"abc\""},
        BadConfig{"{\"inbounds\":[{\"protocol\":\"socks\",\"port\":70000}]," TAIL,
                  "inbounds[0].port: out of range 0..65535"},
        BadConfig{"{\"inbounds\":[{\"protocol\":\"socks\",\"sniffing\":{\"destOverride\":[\"dns\"]}}]," TAIL,
                  "inbounds[0].sniffing.destOverride[0]: unknown value \"dns\""},
        BadConfig{"{\"inbounds\":[{\"protocol\":\"socks\",\"sniffing\":{\"enabled\":1}}]," TAIL,
                  "inbounds[0].sniffing.enabled: expected boolean"},
        BadConfig{"{\"outbounds\":[" FREEDOM "],\"routing\":{\"domainStrategy\":\"Sometimes\"}}",
                  "routing.domainStrategy: unknown value \"Sometimes\""},
        BadConfig{RULES("{\"type\":\"field\",\"ip\":[\"1.2.3.4\"],\"outboundTag\":\"nowhere\"}"),
                  "routing.rules[0].outboundTag: no outbound \"nowhere\""},
        BadConfig{RULES("{\"ip\":[\"1.2.3.4\"]}"), "routing.rules[0].outboundTag: missing"},
        BadConfig{RULES("{\"type\":\"chain\",\"ip\":[\"1.2.3.4\"],\"outboundTag\":\"direct\"}"),
                  "routing.rules[0].type: unknown value \"chain\""},
        BadConfig{RULES("{\"source\":[\"10.0.0.1\"],\"outboundTag\":\"direct\"}"),
                  "routing.rules[0].source: unsupported member"},
        BadConfig{RULES("{\"outboundTag\":\"direct\"}"), "routing.rules[0]: no condition"},
        BadConfig{RULES("{\"ip\":[\"300.1.1.1\"],\"outboundTag\":\"direct\"}"),
                  "routing.rules[0].ip[0]: invalid address \"300.1.1.1\""},
        BadConfig{RULES("{\"ip\":[\"10.0.0.0/33\"],\"outboundTag\":\"direct\"}"),
                  "routing.rules[0].ip[0]: invalid address \"10.0.0.0/33\""},
        BadConfig{RULES("{\"ip\":\"1.2.3.4\",\"outboundTag\":\"direct\"}"),
                  "routing.rules[0].ip: expected array"},
        BadConfig{RULES("{\"ip\":[\"geoip:!cn\"],\"outboundTag\":\"direct\"}"),
                  "routing.rules[0].ip[0]: unsupported value \"geoip:!cn\""},
        BadConfig{RULES("{\"ip\":[\"geoip:ru\"],\"outboundTag\":\"direct\"}"),
                  "routing.rules[0].ip[0]: geoip.dat not found in @DIR@"},
        BadConfig{RULES("{\"domain\":[\"geosite:netflix\"],\"outboundTag\":\"direct\"}"),
                  "routing.rules[0].domain[0]: geosite.dat not found in @DIR@"},
        BadConfig{RULES("{\"domain\":[\"regexp:(\"],\"outboundTag\":\"direct\"}"),
                  "routing.rules[0].domain[0]: bad regular expression: missing closing parenthesis"},
        BadConfig{RULES("{\"domain\":[\"ext:site.dat:x\"],\"outboundTag\":\"direct\"}"),
                  "routing.rules[0].domain[0]: unsupported value \"ext:site.dat:x\""},
        BadConfig{RULES("{\"domain\":[3],\"outboundTag\":\"direct\"}"),
                  "routing.rules[0].domain[0]: expected string"},
        BadConfig{RULES("{\"network\":\"tcp,icmp\",\"outboundTag\":\"direct\"}"),
                  "routing.rules[0].network: unknown value \"icmp\""},
        BadConfig{RULES("{\"port\":\"70000\",\"outboundTag\":\"direct\"}"),
                  "routing.rules[0].port: invalid port \"70000\""},
        BadConfig{RULES("{\"port\":\"20-10\",\"outboundTag\":\"direct\"}"),
                  "routing.rules[0].port: invalid port \"20-10\""},
        BadConfig{RULES("{\"process\":[1],\"outboundTag\":\"direct\"}"),
                  "routing.rules[0].process[0]: expected string"},
        BadConfig{RULES("5"), "routing.rules[0]: expected object"}));

TEST(ConfigLoader, ReportsBrokenJsonWithItsPosition)
{
    auto result = loadConfig("{\"outbounds\": [", LoadOptions{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("invalid JSON: parse error at line 1, column 16", 0), 0u)
        << result.error();
}

TEST(ConfigLoader, RefusesJsonBeyondTheLimitsOfOutsideText)
{
    struct Case
    {
        std::string settings;
        const char* error;
    };
    std::string members;
    for (int i = 0; i <= 10000; ++i)
        members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    const Case cases[] = {
        {std::string(80000, '[') + std::string(80000, ']'),
         "configuration: JSON nested deeper than 100 levels"},
        {"{" + members + "}", "configuration: JSON object with more than 10000 members"},
    };
    for (const auto& c : cases) {
        const std::string json =
            R"({"outbounds":[{"protocol":"freedom","settings":{"x":)" + c.settings + "}}]}";
        auto result = loadConfig(json, LoadOptions{});
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
    }
}

// Everything the app writes into a tunnel configuration, with a SOCKS inbound in place of the adapter.
TEST(ConfigLoader, AcceptsTheTunnelConfigurationShape)
{
    const char* json = R"({
      "log": {"loglevel": "warning", "error": "/var/log/Тоvra VPN/xray.log"},
      "dns": {"servers": ["1.1.1.1", "8.8.8.8:53", "https://dns.example/dns-query", "localhost",
                          {"address": "9.9.9.9", "port": 53, "domains": ["domain:example.org"]}]},
      "inbounds": [{"tag": "tun", "protocol": "socks", "port": 0, "listen": "127.0.0.1",
                    "settings": {"auth": "noauth", "udp": true},
                    "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"], "routeOnly": false}}],
      "outbounds": [
        {"tag": "proxy", "protocol": "socks", "settings": {"servers": [{"address": "127.0.0.1", "port": 1080}]}},
        {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIPv4v6"}},
        {"tag": "block", "protocol": "blackhole"}],
      "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
        {"type": "field", "domain": ["domain:service.example"], "outboundTag": "proxy"},
        {"type": "field", "ip": ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "127.0.0.0/8",
                                 "100.64.0.0/10", "fc00::/7", "fe80::/10", "::1/128"], "outboundTag": "direct"},
        {"type": "field", "network": "udp", "port": "443", "outboundTag": "block"},
        {"type": "field", "process": ["Chrome.exe"], "outboundTag": "direct"},
        {"type": "field", "port": "53", "outboundTag": "proxy"},
        {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
        {"type": "field", "network": "tcp,udp", "outboundTag": "direct"}]}
    })";
    auto result = loadConfig(json, LoadOptions{});
    ASSERT_TRUE(result) << result.error();
    const Config& c = *result.value();
    EXPECT_EQ(c.log.level, LogLevel::warning);
    EXPECT_EQ(c.log.errorFile, std::filesystem::u8path("/var/log/Тоvra VPN/xray.log"));
    ASSERT_EQ(c.dns.servers.size(), 5u);
    EXPECT_EQ(c.dns.servers[1].port, 53);
    EXPECT_EQ(c.dns.servers[2].kind, DnsServerConfig::Kind::https);
    EXPECT_EQ(c.dns.servers[3].kind, DnsServerConfig::Kind::system);
    EXPECT_EQ(c.outbounds.size(), 3u);
    EXPECT_EQ(c.routing.domainStrategy, DomainStrategy::ipIfNonMatch);
    EXPECT_EQ(c.routing.rules.size(), 7u);
    EXPECT_TRUE(c.inbounds[0].sniffing.enabled);
}

// A chain of proxies is checked once per outbound, not once per step of every chain.
TEST(ConfigLoader, LoadsALongChainOfOutboundsQuickly)
{
    constexpr int kOutbounds = 5000;
    std::string json = "{\"outbounds\":[";
    for (int i = 0; i < kOutbounds; ++i) {
        json += "{\"tag\":\"o" + std::to_string(i) + "\",\"protocol\":\"blackhole\"";
        if (i + 1 < kOutbounds)
            json += ",\"proxySettings\":{\"tag\":\"o" + std::to_string(i + 1) + "\"}";
        json += i + 1 < kOutbounds ? "}," : "}";
    }
    json += "]}";
    const auto started = std::chrono::steady_clock::now();
    auto result = loadConfig(json, LoadOptions{});
    ASSERT_TRUE(result) << result.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(result.value()->outbounds.size(), std::size_t(kOutbounds));
}

}  // namespace
}  // namespace tovra::engine
