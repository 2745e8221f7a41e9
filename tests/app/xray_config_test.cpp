#include "app/model/xray_config.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tovra {
namespace {

using xray_config::_tuned;
using xray_config::splitRules;

const std::filesystem::path kFixtures =
    std::filesystem::path(TOVRA_SOURCE_DIR) / "tests/app/fixtures/xray_config";

std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

std::string fixture(const char* name)
{
    return readText(kFixtures / name);
}

// Servers as the link parser and the engine-JSON import hand them over.
Server makeServer(const char* protocol, const char* address, int port, const char* outbound,
                  std::vector<Json> deps = {})
{
    Server server;
    server.link = QStringLiteral("test://") + QLatin1String(address);
    server.name = QStringLiteral("Test");
    server.protocol = QLatin1String(protocol);
    server.address = QLatin1String(address);
    server.port = port;
    server.outbound = Json::parse(outbound);
    server.deps = std::move(deps);
    return server;
}

Server vlessReality()
{
    return makeServer("vless", "nl.example.net", 443,
                      R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[
        {"address":"nl.example.net","port":443,"users":[{"id":"6f1c2b9e-4a3d-4e5f-8a7b-9c0d1e2f3a4b",
        "encryption":"none","flow":"xtls-rprx-vision"}]}]},"streamSettings":{"network":"tcp","security":"reality",
        "realitySettings":{"serverName":"www.example.com","fingerprint":"chrome","publicKey":"pbk","shortId":"ab12",
        "spiderX":""},"finalmask":{"tcp":[{"type":"fragment","settings":{"packets":"tlshello","length":"10-20",
        "delays":["0"]}}]}}})");
}

Server vmessWs()
{
    return makeServer("vmess", "de.example.net", 8080,
                      R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[
        {"address":"de.example.net","port":8080,"users":[{"id":"u1","security":"auto","alterId":0}]}]},
        "streamSettings":{"network":"ws","security":"none","wsSettings":{"path":"/ws"}}})");
}

Server trojanTls()
{
    return makeServer("trojan", "fi.example.net", 443,
                      R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[
        {"address":"fi.example.net","port":443,"password":"secret"}]},"streamSettings":{"network":"tcp",
        "security":"tls","tlsSettings":{"serverName":"","fingerprint":"chrome"},"finalmask":{"tcp":[{"type":"fragment",
        "settings":{"packets":"tlshello","length":"10-20","delays":["0"]}}]}}})");
}

Server vlessKcp()
{
    return makeServer("vless", "kcp.example.net", 4000,
                      R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[
        {"address":"kcp.example.net","port":4000,"users":[{"id":"u2","encryption":"none"}]}]},
        "streamSettings":{"network":"kcp","security":"none","kcpSettings":{"header":{"type":"none"}}}})");
}

Server hysteria()
{
    return makeServer("hysteria", "hy.example.net", 443, R"({"tag":"proxy","protocol":"hysteria","settings":{
        "version":2,"address":"hy.example.net","port":443},"streamSettings":{"network":"hysteria",
        "hysteriaSettings":{"version":2,"auth":"pw"},"security":"tls","tlsSettings":{"serverName":"hy.example.net",
        "alpn":["h3"]},"finalmask":{"quicParams":{"congestion":"bbr"},"udp":[{"type":"salamander",
        "settings":{"password":"obfs"}}]}}})");
}

Server shadowsocks()
{
    return makeServer("shadowsocks", "ss.example.net", 8388,
                      R"({"tag":"proxy","protocol":"shadowsocks","settings":{
        "servers":[{"address":"ss.example.net","port":8388,"method":"chacha20-ietf-poly1305","password":"pw"}]}})");
}

Server socks()
{
    return makeServer("socks", "socks.example.net", 1080, R"({"tag":"proxy","protocol":"socks","settings":{
        "address":"socks.example.net","port":1080,"user":"u","pass":"p"}})");
}

// An engine-JSON import: the proxy is dialled through a chained outbound.
Server chained()
{
    return makeServer("vless", "exit.example.net", 443,
                      R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"exit.example.net",
        "port":443,"users":[{"id":"u3","encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"tls",
        "sockopt":{"dialerProxy":"entry"}},"mux":{"enabled":false}})",
                      {Json::parse(R"({"tag":"entry","protocol":"shadowsocks","settings":{"servers":[
        {"address":"entry.example.net","port":8388,"method":"aes-128-gcm","password":"pw"}]}})")});
}

RouteRule routeRule(const char* id, const char* outbound, QStringList ips, QStringList domains,
                    bool toggle = false, bool isDefault = true)
{
    RouteRule rule;
    rule.id = QLatin1String(id);
    rule.name = rule.id;
    rule.outbound = QLatin1String(outbound);
    rule.ips = std::move(ips);
    rule.domains = std::move(domains);
    rule.toggle = toggle;
    rule.isDefault = isDefault;
    return rule;
}

RoutingProfile sampleProfile()
{
    RoutingProfile profile;
    profile.version = 3;
    profile.rules = {
        routeRule("gov", "direct", {"95.173.128.0/19"}, {"domain:gosuslugi.ru"}),
        routeRule("ads", "block", {}, {"domain:ads.example"}),
        routeRule("switched-off", "direct", {"203.0.113.0/24"}, {"domain:off.example"}, true, true),
        routeRule("off-by-default", "direct", {}, {"domain:quiet.example"}, true, false),
        routeRule("on-by-user", "proxy", {"198.51.100.7"}, {}, true, false),
        routeRule("other-tag", "tunnel", {}, {"full:odd.example"}),
        routeRule("empty", "proxy", {}, {}),
    };
    return profile;
}

SplitSettings profileToggles()
{
    SplitSettings split;
    split.toggles = {{QStringLiteral("switched-off"), false}, {QStringLiteral("on-by-user"), true}};
    return split;
}

TEST(XrayConfig, DefaultsGiveTheThreeFixedRules)
{
    EXPECT_EQ(buildXrayConfig(vlessReality(), SplitSettings(), std::nullopt).dump(2),
              fixture("default_reality.json"));
}

TEST(XrayConfig, WholeDocuments)
{
    SplitSettings only;
    only.netMode = SplitMode::only;
    only.proxyRules = {"example.com", "1.2.3.4"};
    only.rules = {"direct.example", "9.9.9.9"};

    SplitSettings lists;
    lists.netMode = SplitMode::bypass;
    lists.bypassLan = false;
    lists.proxyRules = {"geosite:netflix", " 10.1.0.0/16 ", "2001:db8::/32", "cafe.bad", "video.example"};
    lists.rules = {"", "full:www.example.org", "192.168.5.0/24", "bank.example", "regexp:^shop\\."};

    AdvancedSettings tuned;
    tuned.dns = {"9.9.9.9"};
    tuned.domainStrategy = "IPIfNonMatch";
    tuned.fragmentLength = "1-3";
    tuned.mux = true;

    SplitSettings noBuiltin = profileToggles();
    noBuiltin.builtin = false;

    AdvancedSettings noFragment;
    noFragment.fragment = false;

    const struct
    {
        const char* fixture;
        Server server;
        SplitSettings split;
        std::optional<RoutingProfile> routing;
        AdvancedSettings advanced;
    } cases[] = {
        // Only the proxy rules take the tunnel; the direct list and the profile are ignored.
        {"net_only.json", vlessReality(), only, sampleProfile(), {}},
        // Both user lists sorted into IP and domain rules; own DNS and strategy; mux on VMess.
        {"user_lists.json", vmessWs(), lists, std::nullopt, tuned},
        // Profile rules after the fixed ones: switched off, off by default, on by the user, odd outbound.
        {"profile.json", trojanTls(), profileToggles(), sampleProfile(), {}},
        // The same profile is not applied at all; the fragment mask is gone with "finalmask".
        {"builtin_off_no_fragment.json", trojanTls(), noBuiltin, sampleProfile(), noFragment},
        // Chained outbounds between the proxy and "direct"; an imported "mux" is replaced in place.
        {"deps.json", chained(), SplitSettings(), std::nullopt, tuned},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(buildXrayConfig(c.server, c.split, c.routing, c.advanced).dump(2), fixture(c.fixture))
            << c.fixture;
    }
}

TEST(XrayConfig, SplitRulesSortsAddressesFromDomains)
{
    const xray_config::SplitLines got = splitRules(
        {" example.com ", "", "   ", "1.2.3.4", "10.1.0.0/16", "2001:db8::/32", "::1", "geosite:netflix",
         "full:a.example", "cafe.bad", "abc", "1.2.3.4/1234", "sub.example.com"});
    EXPECT_EQ(got.ips, QStringList({"1.2.3.4", "10.1.0.0/16", "2001:db8::/32", "::1", "cafe.bad"}));
    // "abc" has neither dot nor colon, so it is a domain; a four-digit prefix length is no address.
    EXPECT_EQ(got.domains, QStringList({"domain:example.com", "geosite:netflix", "full:a.example",
                                        "domain:abc", "domain:1.2.3.4/1234", "domain:sub.example.com"}));
}

TEST(XrayConfig, AddRuleSkipsEmptyLists)
{
    Json rules = Json::array();
    xray_config::addRule(rules, {}, {}, "proxy");
    EXPECT_EQ(rules.dump(), "[]");
    xray_config::addRule(rules, {}, {"domain:a.example"}, "direct");
    xray_config::addRule(rules, {"1.1.1.1"}, {}, "block");
    EXPECT_EQ(rules.dump(), R"([{"type":"field","domain":["domain:a.example"],"outboundTag":"direct"},)"
                            R"({"type":"field","ip":["1.1.1.1"],"outboundTag":"block"}])");
}

AdvancedSettings withFragment(bool on, const char* length = "10-20")
{
    AdvancedSettings advanced;
    advanced.fragment = on;
    advanced.fragmentLength = QLatin1String(length);
    return advanced;
}

TEST(XrayConfig, FragmentMaskIsDroppedOrRewritten)
{
    const Json reality = vlessReality().outbound;
    EXPECT_EQ(_tuned(vlessReality(), withFragment(true)), reality);

    Json rewritten = reality;
    rewritten["streamSettings"]["finalmask"]["tcp"][0]["settings"]["length"] = "1-3";
    EXPECT_EQ(_tuned(vlessReality(), withFragment(true, "1-3")).dump(), rewritten.dump());

    // Nothing else was in the mask, so "finalmask" goes with the fragment.
    EXPECT_EQ(_tuned(vlessReality(), withFragment(false))["streamSettings"].dump(),
              R"({"network":"tcp","security":"reality","realitySettings":{"serverName":"www.example.com",)"
              R"("fingerprint":"chrome","publicKey":"pbk","shortId":"ab12","spiderX":""}})");

    // Hysteria2 masks are UDP and QUIC settings, never fragments.
    EXPECT_EQ(_tuned(hysteria(), withFragment(false)), hysteria().outbound);
    EXPECT_EQ(_tuned(hysteria(), withFragment(true, "1-3")), hysteria().outbound);
}

TEST(XrayConfig, FragmentRemovalKeepsOtherTcpMasks)
{
    Server server = trojanTls();
    server.outbound["streamSettings"]["finalmask"]["tcp"].push_back(Json::parse(R"({"type":"noise"})"));
    server.outbound["streamSettings"]["finalmask"]["udp"] = Json::array();
    EXPECT_EQ(_tuned(server, withFragment(false))["streamSettings"]["finalmask"].dump(),
              R"({"tcp":[{"type":"noise"}],"udp":[]})");

    server.outbound["streamSettings"]["finalmask"]["tcp"].erase(1);
    EXPECT_EQ(_tuned(server, withFragment(false))["streamSettings"]["finalmask"].dump(), R"({"udp":[]})");
}

TEST(XrayConfig, MuxOnlyWhereItCanWork)
{
    AdvancedSettings mux;
    mux.mux = true;
    const Json added = Json::parse(R"({"enabled":true,"concurrency":8})");
    const struct
    {
        const char* what;
        Server server;
        Json expected;  // the "mux" member, null when there must be none
    } cases[] = {
        {"vmess", vmessWs(), added},
        {"trojan", trojanTls(), added},
        {"shadowsocks", shadowsocks(), added},
        {"vless with flow", vlessReality(), Json()},
        {"hysteria2", hysteria(), Json()},
        {"mkcp", vlessKcp(), Json()},
        {"imported mux is replaced", chained(), added},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_tuned(c.server, mux).value("mux", Json()), c.expected) << c.what;
        EXPECT_EQ(_tuned(c.server, AdvancedSettings()).value("mux", Json()),
                  c.server.outbound.value("mux", Json()))
            << c.what << " without mux";
    }

    // An empty flow is no flow; the replaced member keeps its place.
    Server emptyFlow = vlessReality();
    emptyFlow.outbound["settings"]["vnext"][0]["users"][0]["flow"] = "";
    EXPECT_EQ(_tuned(emptyFlow, mux).value("mux", Json()), added);
    Json imported = _tuned(chained(), mux);
    EXPECT_EQ(std::prev(imported.end()).key(), "mux");
}

TEST(XrayConfig, OutboundOfAnUnexpectedTypeFails)
{
    Server server = trojanTls();
    server.outbound["streamSettings"]["finalmask"] = "fragment";
    EXPECT_THROW(buildXrayConfig(server, SplitSettings(), std::nullopt), ConfigBuildError);
    server.outbound["streamSettings"]["finalmask"] = Json::parse(R"({"tcp":{"type":"fragment"}})");
    EXPECT_THROW(buildProbeConfig(server, AdvancedSettings(), std::nullopt), ConfigBuildError);
}

TEST(ProbeConfig, SubstitutesTheResolvedAddress)
{
    const struct
    {
        const char* what;
        Server server;
        std::optional<QString> ip;
        const char* expected;
    } cases[] = {
        {"vless reality keeps its server name", vlessReality(), "192.0.2.10",
         R"({"log":{"loglevel":"none"},"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[)"
         R"({"address":"192.0.2.10","port":443,"users":[{"id":"6f1c2b9e-4a3d-4e5f-8a7b-9c0d1e2f3a4b",)"
         R"("encryption":"none","flow":"xtls-rprx-vision"}]}]},"streamSettings":{"network":"tcp","security":"reality",)"
         R"("realitySettings":{"serverName":"www.example.com","fingerprint":"chrome","publicKey":"pbk",)"
         R"("shortId":"ab12","spiderX":""},"finalmask":{"tcp":[{"type":"fragment","settings":{"packets":"tlshello",)"
         R"("length":"10-20","delays":["0"]}}]}}}]})"},
        {"trojan gets the host as an empty server name", trojanTls(), "192.0.2.11",
         R"({"log":{"loglevel":"none"},"outbounds":[{"tag":"proxy","protocol":"trojan","settings":{"servers":[)"
         R"({"address":"192.0.2.11","port":443,"password":"secret"}]},"streamSettings":{"network":"tcp",)"
         R"("security":"tls","tlsSettings":{"serverName":"fi.example.net","fingerprint":"chrome"},"finalmask":)"
         R"({"tcp":[{"type":"fragment","settings":{"packets":"tlshello","length":"10-20","delays":["0"]}}]}}}]})"},
        {"hysteria2 settings address", hysteria(), "2001:db8::5",
         R"({"log":{"loglevel":"none"},"outbounds":[{"tag":"proxy","protocol":"hysteria","settings":{"version":2,)"
         R"("address":"2001:db8::5","port":443},"streamSettings":{"network":"hysteria","hysteriaSettings":)"
         R"({"version":2,"auth":"pw"},"security":"tls","tlsSettings":{"serverName":"hy.example.net","alpn":["h3"]},)"
         R"("finalmask":{"quicParams":{"congestion":"bbr"},"udp":[{"type":"salamander","settings":)"
         R"({"password":"obfs"}}]}}}]})"},
        {"socks settings address", socks(), "192.0.2.12",
         R"({"log":{"loglevel":"none"},"outbounds":[{"tag":"proxy","protocol":"socks","settings":)"
         R"({"address":"192.0.2.12","port":1080,"user":"u","pass":"p"}}]})"},
        {"chained: only the proxy's own address changes", chained(), "192.0.2.13",
         R"({"log":{"loglevel":"none"},"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[)"
         R"({"address":"192.0.2.13","port":443,"users":[{"id":"u3","encryption":"none"}]}]},"streamSettings":)"
         R"({"network":"tcp","security":"tls","sockopt":{"dialerProxy":"entry"},"tlsSettings":)"
         R"({"serverName":"exit.example.net"}},"mux":{"enabled":false}},{"tag":"entry","protocol":"shadowsocks",)"
         R"("settings":{"servers":[{"address":"entry.example.net","port":8388,"method":"aes-128-gcm",)"
         R"("password":"pw"}]}}]})"},
        {"no ip: nothing substituted", chained(), std::nullopt,
         R"({"log":{"loglevel":"none"},"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[)"
         R"({"address":"exit.example.net","port":443,"users":[{"id":"u3","encryption":"none"}]}]},)"
         R"("streamSettings":{"network":"tcp","security":"tls","sockopt":{"dialerProxy":"entry"}},)"
         R"("mux":{"enabled":false}},{"tag":"entry","protocol":"shadowsocks","settings":{"servers":[)"
         R"({"address":"entry.example.net","port":8388,"method":"aes-128-gcm","password":"pw"}]}}]})"},
        {"ip equal to the address: nothing substituted", trojanTls(), "fi.example.net",
         R"({"log":{"loglevel":"none"},"outbounds":[{"tag":"proxy","protocol":"trojan","settings":{"servers":[)"
         R"({"address":"fi.example.net","port":443,"password":"secret"}]},"streamSettings":{"network":"tcp",)"
         R"("security":"tls","tlsSettings":{"serverName":"","fingerprint":"chrome"},"finalmask":)"
         R"({"tcp":[{"type":"fragment","settings":{"packets":"tlshello","length":"10-20","delays":["0"]}}]}}}]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(buildProbeConfig(c.server, AdvancedSettings(), c.ip).toStdString(), c.expected) << c.what;
}

TEST(ProbeConfig, UsesTheTunedOutbound)
{
    AdvancedSettings advanced;
    advanced.fragment = false;
    advanced.mux = true;
    EXPECT_EQ(
        buildProbeConfig(shadowsocks(), advanced, QStringLiteral("192.0.2.14")).toStdString(),
        R"({"log":{"loglevel":"none"},"outbounds":[{"tag":"proxy","protocol":"shadowsocks","settings":)"
        R"({"servers":[{"address":"192.0.2.14","port":8388,"method":"chacha20-ietf-poly1305","password":"pw"}]},)"
        R"("mux":{"enabled":true,"concurrency":8}}]})");
    EXPECT_EQ(
        buildProbeConfig(trojanTls(), advanced, std::nullopt).toStdString(),
        R"({"log":{"loglevel":"none"},"outbounds":[{"tag":"proxy","protocol":"trojan","settings":{"servers":[)"
        R"({"address":"fi.example.net","port":443,"password":"secret"}]},"streamSettings":{"network":"tcp",)"
        R"("security":"tls","tlsSettings":{"serverName":"","fingerprint":"chrome"}},)"
        R"("mux":{"enabled":true,"concurrency":8}}]})");
}

TEST(XrayConfig, BuildersChangeNeitherServerNorSettings)
{
    const auto tunedAdvanced = [] {
        AdvancedSettings advanced;
        advanced.fragment = false;
        advanced.mux = true;
        return advanced;
    };
    const auto userSplit = [] {
        SplitSettings split = profileToggles();
        split.proxyRules = {" example.com "};
        split.rules = {"1.2.3.4"};
        return split;
    };
    const AdvancedSettings advanced = tunedAdvanced();
    const SplitSettings split = userSplit();
    const RoutingProfile profile = sampleProfile();

    for (const Server& server : {vlessReality(), trojanTls(), hysteria(), chained()}) {
        const Json outbound = server.outbound;
        const std::vector<Json> deps = server.deps;
        buildXrayConfig(server, split, profile, advanced);
        buildProbeConfig(server, advanced, QStringLiteral("192.0.2.20"));
        EXPECT_EQ(server.outbound, outbound);
        EXPECT_EQ(server.deps, deps);
        EXPECT_EQ(split, userSplit());
        EXPECT_EQ(advanced, tunedAdvanced());
        EXPECT_EQ(profile, sampleProfile());
    }
}

}  // namespace
}  // namespace tovra
