#include "app/model/brand.h"

#include <map>

#include <gtest/gtest.h>

using namespace tovra;

TEST(Brand, BuildDefaultsUseTheReservedExampleDomain)
{
    const Brand built = Brand::built();
    EXPECT_EQ(built.webHost, QStringLiteral("tovra.example"));
    EXPECT_EQ(built.apiHost, QStringLiteral("api.tovra.example"));
    EXPECT_EQ(built.subHost, QStringLiteral("sub.tovra.example"));
    EXPECT_EQ(built.ownDomain, QStringLiteral("tovra.example"));
    EXPECT_EQ(built.supportBot, QStringLiteral("TovraSupportBot"));
    EXPECT_EQ(built.checkUrls,
              (QStringList{"https://www.google.com/generate_204", "https://cp.cloudflare.com/generate_204"}));
    EXPECT_EQ(built.dnsServers, (QStringList{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(built.supportBotLink(), QStringLiteral("https://t.me/TovraSupportBot"));
    EXPECT_EQ(built.siteLink(), QStringLiteral("https://tovra.example/site"));
}

TEST(Brand, EnvironmentOverridesReplaceOnlyTheHosts)
{
    const std::map<std::string, QString> environment = {{"TOVRA_WEB_HOST", "web.staging.test"},
                                                        {"TOVRA_SUB_HOST", "127.0.0.1:8443"},
                                                        {"TOVRA_DNS", "9.9.9.9"}};
    const Brand brand = Brand::withOverrides(Brand::built(), [&](const char* name) -> std::optional<QString> {
        auto found = environment.find(name);
        return found == environment.end() ? std::nullopt : std::optional(found->second);
    });
    Brand expected = Brand::built();
    expected.webHost = QStringLiteral("web.staging.test");
    expected.subHost = QStringLiteral("127.0.0.1:8443");
    EXPECT_EQ(brand, expected);
    EXPECT_EQ(brand.siteLink(), QStringLiteral("https://web.staging.test/site"));
}
