#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/config/config.h"
#include "engine/router/router.h"
#include "tests/engine/run_task.h"
#include "tests/support/process.h"

namespace tovra::engine {
namespace {

// Answers from a fixed table and counts the questions, so a test sees when routing resolved a name.
class TableResolver final : public Resolver
{
public:
    std::map<std::string, std::string> table;
    int asked = 0;

    Task<Result<std::vector<asio::ip::address>>> resolve(std::string name, IpFamilies) override
    {
        ++asked;
        auto it = table.find(name);
        if (it == table.end())
            co_return Result<std::vector<asio::ip::address>>::failure("no such name");
        co_return std::vector<asio::ip::address>{*parseIp(it->second)};
    }
};

std::shared_ptr<const Config> configWith(const std::string& strategy, const std::string& rules,
                                         const std::filesystem::path& assets = {})
{
    std::string json = R"({"outbounds": [{"tag": "proxy", "protocol": "blackhole"},
                                         {"tag": "direct", "protocol": "blackhole"},
                                         {"tag": "block", "protocol": "blackhole"}],
                           "routing": {"domainStrategy": ")" +
                       strategy + R"(", "rules": [)" + rules + "]}}";
    auto c = loadConfig(json, LoadOptions{assets});
    if (!c)
        throw std::runtime_error(c.error());
    return c.value();
}

std::string routeTo(const Config& config, Resolver& dns, Session session)
{
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < config.outbounds.size(); ++i)
        index[config.outbounds[i].tag] = i;
    std::vector<std::size_t> ruleOutbound;
    for (const auto& r : config.routing.rules)
        ruleOutbound.push_back(index[r.outboundTag]);
    Router router(config.routing, ruleOutbound, dns);
    std::size_t chosen = test::runTask(router.route(session));
    return config.outbounds[chosen].tag;
}

Session to(const std::string& host, std::uint16_t port, Network network = Network::tcp)
{
    Session s;
    s.destination = Destination::parse(host, port, network);
    return s;
}

struct RouteCase
{
    const char* rules;
    const char* host;
    std::uint16_t port;
    Network network;
    const char* expected;
};

class RouterPicks : public ::testing::TestWithParam<RouteCase>
{
};

TEST_P(RouterPicks, TheFirstMatchingRuleOrTheFirstOutbound)
{
    const auto& c = GetParam();
    TableResolver dns;
    auto config = configWith("AsIs", c.rules);
    EXPECT_EQ(routeTo(*config, dns, to(c.host, c.port, c.network)), c.expected) << c.rules << " / " << c.host;
    EXPECT_EQ(dns.asked, 0) << "AsIs never resolves";
}

#define R(m, tag) "{\"type\":\"field\"," m ",\"outboundTag\":\"" tag "\"}"

INSTANTIATE_TEST_SUITE_P(
    Table, RouterPicks,
    ::testing::Values(
        // domain: covers the name and its subdomains, not names that merely end alike
        RouteCase{R("\"domain\":[\"domain:example.com\"]", "direct"), "example.com", 443, Network::tcp,
                  "direct"},
        RouteCase{R("\"domain\":[\"domain:example.com\"]", "direct"), "a.b.Example.COM", 443, Network::tcp,
                  "direct"},
        RouteCase{R("\"domain\":[\"domain:example.com\"]", "direct"), "badexample.com", 443, Network::tcp,
                  "proxy"},
        RouteCase{R("\"domain\":[\"full:example.com\"]", "direct"), "example.com", 80, Network::tcp,
                  "direct"},
        RouteCase{R("\"domain\":[\"full:example.com\"]", "direct"), "www.example.com", 80, Network::tcp,
                  "proxy"},
        RouteCase{R("\"domain\":[\"keyword:tube\"]", "direct"), "m.youtube.com", 80, Network::tcp, "direct"},
        RouteCase{R("\"domain\":[\"tube\"]", "direct"), "m.youtube.com", 80, Network::tcp, "direct"},
        RouteCase{R("\"domain\":[\"regexp:^ads[0-9]+\\\\.\"]", "block"), "ads12.example.net", 80,
                  Network::tcp, "block"},
        RouteCase{R("\"domain\":[\"regexp:^ads[0-9]+\\\\.\"]", "block"), "myads1.example.net", 80,
                  Network::tcp, "proxy"},
        // a domain rule never matches an address destination, nor an IP rule a name (AsIs)
        RouteCase{R("\"domain\":[\"domain:example.com\"]", "direct"), "93.184.216.34", 80, Network::tcp,
                  "proxy"},
        RouteCase{R("\"ip\":[\"93.184.216.0/24\"]", "direct"), "example.com", 80, Network::tcp, "proxy"},
        // addresses and blocks, both families
        RouteCase{R("\"ip\":[\"10.0.0.0/8\"]", "direct"), "10.200.3.4", 80, Network::tcp, "direct"},
        RouteCase{R("\"ip\":[\"10.0.0.0/8\"]", "direct"), "11.0.0.1", 80, Network::tcp, "proxy"},
        RouteCase{R("\"ip\":[\"1.2.3.4\"]", "direct"), "1.2.3.4", 80, Network::tcp, "direct"},
        RouteCase{R("\"ip\":[\"1.2.3.4\"]", "direct"), "1.2.3.5", 80, Network::tcp, "proxy"},
        RouteCase{R("\"ip\":[\"2001:db8::/32\"]", "direct"), "2001:db8:1::5", 80, Network::tcp, "direct"},
        RouteCase{R("\"ip\":[\"2001:db8::/32\"]", "direct"), "2001:db9::5", 80, Network::tcp, "proxy"},
        RouteCase{R("\"ip\":[\"::1/128\"]", "direct"), "[::1]", 80, Network::tcp, "direct"},
        RouteCase{R("\"ip\":[\"10.0.0.0/8\"]", "direct"), "::ffff:10.1.2.3", 80, Network::tcp, "direct"},
        RouteCase{R("\"ip\":[\"geoip:private\"]", "direct"), "192.168.1.1", 80, Network::tcp, "direct"},
        RouteCase{R("\"ip\":[\"geoip:private\"]", "direct"), "fe80::1", 80, Network::tcp, "direct"},
        RouteCase{R("\"ip\":[\"geoip:private\"]", "direct"), "8.8.8.8", 80, Network::tcp, "proxy"},
        // network and port
        RouteCase{R("\"network\":\"udp\",\"port\":\"443\"", "block"), "example.com", 443, Network::udp,
                  "block"},
        RouteCase{R("\"network\":\"udp\",\"port\":\"443\"", "block"), "example.com", 443, Network::tcp,
                  "proxy"},
        RouteCase{R("\"network\":\"udp\",\"port\":\"443\"", "block"), "example.com", 444, Network::udp,
                  "proxy"},
        RouteCase{R("\"network\":\"tcp,udp\"", "direct"), "example.com", 1, Network::udp, "direct"},
        RouteCase{R("\"port\":\"1000-2000,53\"", "direct"), "1.1.1.1", 53, Network::udp, "direct"},
        RouteCase{R("\"port\":\"1000-2000,53\"", "direct"), "1.1.1.1", 1500, Network::tcp, "direct"},
        RouteCase{R("\"port\":\"1000-2000,53\"", "direct"), "1.1.1.1", 2001, Network::tcp, "proxy"},
        RouteCase{R("\"port\":443", "direct"), "1.1.1.1", 443, Network::tcp, "direct"},
        // order: the first rule that matches wins
        RouteCase{R("\"domain\":[\"domain:example.com\"]", "block") "," R("\"domain\":[\"full:example.com\"]",
                                                                          "direct"),
                  "example.com", 80, Network::tcp, "block"},
        // all conditions of one rule must hold
        RouteCase{R("\"domain\":[\"domain:example.com\"],\"port\":\"80\"", "direct"), "example.com", 443,
                  Network::tcp, "proxy"}));

TEST(Router, IpIfNonMatchResolvesOnlyWhenNoRuleMatchedTheName)
{
    TableResolver dns;
    dns.table["intranet.example"] = "10.1.1.1";
    auto config = configWith("IPIfNonMatch", R("\"domain\":[\"full:known.example\"]",
                                               "block") "," R("\"ip\":[\"10.0.0.0/8\"]", "direct"));
    EXPECT_EQ(routeTo(*config, dns, to("known.example", 80)), "block");
    EXPECT_EQ(dns.asked, 0);
    EXPECT_EQ(routeTo(*config, dns, to("intranet.example", 80)), "direct");
    EXPECT_EQ(dns.asked, 1);
    EXPECT_EQ(routeTo(*config, dns, to("unknown.example", 80)), "proxy");
}

TEST(Router, IpOnDemandResolvesWhenAnIpRuleIsReached)
{
    TableResolver dns;
    dns.table["intranet.example"] = "10.1.1.1";
    auto config = configWith("IPOnDemand", R("\"ip\":[\"10.0.0.0/8\"]", "direct"));
    EXPECT_EQ(routeTo(*config, dns, to("intranet.example", 80)), "direct");
    EXPECT_EQ(dns.asked, 1);
}

TEST(Router, ProcessRulesAskTheSessionForItsProgramOnlyWhenReached)
{
    TableResolver dns;
    auto config =
        configWith("AsIs", R("\"port\":\"53\"", "proxy") "," R("\"process\":[\"Chrome.exe\"]", "direct"));
    int asked = 0;
    Session s = to("1.1.1.1", 443);
    s.process = [&]() -> std::optional<std::string> {
        ++asked;
        return std::string("C:\\Program Files\\Google\\chrome.EXE");
    };
    EXPECT_EQ(routeTo(*config, dns, s), "direct");
    EXPECT_EQ(asked, 1);

    Session dnsQuery = to("1.1.1.1", 53);
    dnsQuery.process = s.process;
    EXPECT_EQ(routeTo(*config, dns, dnsQuery), "proxy");
    EXPECT_EQ(asked, 1);

    Session unknown = to("1.1.1.1", 443);  // an inbound that cannot tell the program
    EXPECT_EQ(routeTo(*config, dns, unknown), "proxy");
}

// A geosite.dat / geoip.dat written by hand in the protobuf wire format.
std::string field(unsigned number, const std::string& bytes)
{
    std::string out(1, char((number << 3) | 2));
    std::size_t n = bytes.size();
    do {
        out.push_back(char((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
        n >>= 7;
    } while (n);
    return out + bytes;
}

std::string varintField(unsigned number, unsigned value)
{
    return std::string(1, char(number << 3)) + char(value);
}

TEST(Router, GeoCodesComeFromDatFilesBesideTheProgram)
{
    tovra::test::TempDir dir;
    auto domain = [](unsigned type, const std::string& value, const std::string& attr = {}) {
        std::string d = varintField(1, type) + field(2, value);
        if (!attr.empty())
            d += field(3, field(1, attr) + varintField(2, 1));
        return field(2, d);
    };
    std::string site =
        field(1, field(1, "NETFLIX") + domain(2, "netflix.com") + domain(3, "nflx.example")) +
        field(1, field(1, "ADS") + domain(2, "ads.example", "tracker") + domain(2, "other.example"));
    std::string ip = field(
        1, field(1, "RU") + field(2, field(1, std::string("\x05\x08\x00\x00", 4)) + varintField(2, 16)));
    tovra::test::writeFile(dir / "geosite.dat", site);
    tovra::test::writeFile(dir / "geoip.dat", ip);

    TableResolver dns;
    auto config = configWith("AsIs",
                             R("\"domain\":[\"geosite:netflix\",\"geosite:ads@tracker\"]",
                               "direct") "," R("\"ip\":[\"geoip:ru\"]", "block"),
                             dir.path());
    EXPECT_EQ(routeTo(*config, dns, to("www.netflix.com", 443)), "direct");
    EXPECT_EQ(routeTo(*config, dns, to("nflx.example", 443)), "direct");
    EXPECT_EQ(routeTo(*config, dns, to("sub.nflx.example", 443)), "proxy");
    EXPECT_EQ(routeTo(*config, dns, to("ads.example", 443)), "direct");
    EXPECT_EQ(routeTo(*config, dns, to("other.example", 443)), "proxy");
    EXPECT_EQ(routeTo(*config, dns, to("5.8.1.2", 443)), "block");
    EXPECT_EQ(routeTo(*config, dns, to("5.9.1.2", 443)), "proxy");

    auto missing = loadConfig(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}],
        "routing":{"rules":[{"domain":["geosite:nosuch"],"outboundTag":"direct"}]}})",
                              LoadOptions{dir.path()});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "routing.rules[0].domain[0]: geosite:nosuch is not in geosite.dat");

    tovra::test::writeFile(dir / "geosite.dat", std::string("\x0a\x7f", 2));
    auto broken = loadConfig(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}],
        "routing":{"rules":[{"domain":["geosite:netflix"],"outboundTag":"direct"}]}})",
                             LoadOptions{dir.path()});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "routing.rules[0].domain[0]: geosite.dat is malformed: truncated");
}

// The geosite.dat and geoip.dat the build generates from the vendored lists.
TEST(Router, ShippedGeoDataKnowsTheListsUsersWrite)
{
    const std::filesystem::path shipped = std::filesystem::path(TOVRA_DIST_DIR) / "core";
    if (!std::filesystem::exists(shipped / "geosite.dat"))
        GTEST_SKIP() << "no geo data in " << shipped << " (a cross build takes it from a native build)";
    TableResolver dns;
    auto config = configWith(
        "AsIs",
        R("\"domain\":[\"geosite:category-ru\"]", "direct") "," R(
            "\"domain\":[\"geosite:netflix\"]",
            "block") "," R("\"ip\":[\"geoip:ru\"]", "direct") "," R("\"ip\":[\"geoip:private\"]", "block"),
        shipped);
    EXPECT_EQ(routeTo(*config, dns, to("yandex.ru", 443)), "direct");
    EXPECT_EQ(routeTo(*config, dns, to("www.gosuslugi.ru", 443)), "direct");
    EXPECT_EQ(routeTo(*config, dns, to("www.netflix.com", 443)), "block");
    EXPECT_EQ(routeTo(*config, dns, to("nflxvideo.net", 443)), "block");
    EXPECT_EQ(routeTo(*config, dns, to("77.88.8.8", 53)), "direct");  // Yandex DNS
    EXPECT_EQ(routeTo(*config, dns, to("192.168.1.1", 80)), "block");
    EXPECT_EQ(routeTo(*config, dns, to("8.8.8.8", 53)), "proxy");
    EXPECT_EQ(routeTo(*config, dns, to("example.com", 443)), "proxy");
}

}  // namespace
}  // namespace tovra::engine
