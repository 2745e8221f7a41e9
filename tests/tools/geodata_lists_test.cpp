#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/xray_server.h"
#include "tools/geodata/domain_lists.h"
#include "tools/geodata/ip_lists.h"

namespace tovra::geodata {
namespace {

using Type = DomainRule::Type;

std::map<std::string, std::vector<DomainRule>> listsOf(const std::map<std::string, std::string>& files)
{
    test::TempDir dir;
    for (const auto& [name, text] : files)
        test::writeFile(dir / name, text);
    return readDomainLists(dir.path());
}

TEST(DomainLists, InclusionsAffiliationsAndAttributesResolveAsTheListFormatSays)
{
    auto lists = listsOf({
        {"video", "# comment line\n"
                  "Example.com @ads &shop   # trailing comment\n"
                  "full:cdn.video.example\n"
                  "keyword:stream\n"
                  "regexp:^v[0-9]+\\.Example\\.org$ @cn\n"},
        {"all", "include:video @-ads\n"
                "include:video @ads @cn\n"
                "domain:site.example\n"
                "www.site.example\n"
                "full:site.example\n"},
    });
    ASSERT_EQ(lists.count("shop"), 1u) << "an affiliation makes a list of its own";
    EXPECT_EQ(lists["shop"], (std::vector<DomainRule>{{Type::domain, "example.com", {"ads"}}}));
    EXPECT_EQ(lists["video"].size(), 4u);
    // Only rules without @ads from the first inclusion; none has both @ads and @cn. Plain rules under
    // site.example are redundant beside it.
    EXPECT_EQ(lists["all"], (std::vector<DomainRule>{
                                {Type::keyword, "stream", {}},
                                {Type::regexp, "^v[0-9]+\\.Example\\.org$", {"cn"}},
                                {Type::domain, "site.example", {}},
                                {Type::full, "cdn.video.example", {}},
                            }));
}

TEST(DomainLists, FaultsNameTheFileAndLine)
{
    auto failure = [](const std::map<std::string, std::string>& files) {
        try {
            listsOf(files);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(failure({{"a", "ok.example\ninclude:missing\n"}}), "a:2: no list \"missing\"");
    EXPECT_EQ(failure({{"a", "include:b\n"}, {"b", "include:a\n"}}), "b:1: \"a\" includes itself");
    EXPECT_EQ(failure({{"a", "glob:*.example\n"}}), "a:1: unknown rule type \"glob\"");
    EXPECT_EQ(failure({{"a", "x.example junk\n"}}), "a:1: unexpected \"junk\"");
}

TEST(IpLists, BlocksOfBothFamiliesJoinUnderTheirCode)
{
    test::TempDir v4, v6;
    test::writeFile(v4 / "ru.cidr", "5.8.0.0/16\n\n77.88.0.0/18\n");
    test::writeFile(v6 / "ru.cidr", "2a02:6b8::/32\n");
    auto lists = readIpLists({v4.path(), v6.path()});
    ASSERT_EQ(lists["ru"].size(), 3u);
    EXPECT_EQ(lists["ru"][0].address, std::string("\x05\x08\x00\x00", 4));
    EXPECT_EQ(lists["ru"][2].address.size(), 16u);
    EXPECT_EQ(lists["ru"][2].prefix, 32u);

    for (const char* bad : {"5.8.0.0", "5.8.0.0/33", "5.8.0/16", "::1/129", "5.8.0.0/x"}) {
        test::writeFile(v4 / "xx.cidr", std::string(bad) + "\n");
        EXPECT_THROW(readIpLists({v4.path()}), std::runtime_error) << bad;
    }
}

// The real Xray server reads the files the build ships, with rules of every kind of code.
TEST(ShippedGeoData, LoadsInTheRealXrayServer)
{
    const auto xray = test::xrayServerProgram();
    if (!xray)
        GTEST_SKIP() << test::kNoXrayServer;
    test::TempDir dir;
    test::writeFile(dir / "config.json", R"({"outbounds":[{"protocol":"freedom","tag":"direct"}],
        "routing":{"rules":[{"type":"field","outboundTag":"direct",
            "domain":["geosite:category-ru","geosite:netflix","geosite:google@ads"]},
            {"type":"field","outboundTag":"direct","ip":["geoip:ru","geoip:private"]}]}})");
    const std::string command = "XRAY_LOCATION_ASSET='" +
                                (std::filesystem::path(TOVRA_DIST_DIR) / "core").string() + "' '" +
                                xray->string() + "' run -test -c '" + (dir / "config.json").string() +
                                "' >'" + (dir / "log").string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << test::readFile(dir / "log");
}

}  // namespace
}  // namespace tovra::geodata
