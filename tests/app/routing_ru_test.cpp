// The built-in routing profile is a maintained data file: these checks catch a broken edit before it ships.
#include <filesystem>
#include <fstream>
#include <set>

#include <QHostAddress>

#include <gtest/gtest.h>

#include "app/model/models.h"
#include "app/model/xray_config.h"

namespace tovra {
namespace {

// Not __FILE__: ccache's base_dir makes it relative to the build folder.
const std::filesystem::path kAsset = std::filesystem::path(TOVRA_SOURCE_DIR) / "app/assets/routing_ru.json";

Json readAsset()
{
    std::ifstream in(kAsset);
    EXPECT_TRUE(in) << "cannot read " << kAsset;
    return Json::parse(in);
}

TEST(BuiltinRouting, ParsesAndRoundTrips)
{
    const Json json = readAsset();
    const RoutingProfile profile = RoutingProfile::fromJson(json);
    EXPECT_GE(profile.version, 1);
    EXPECT_FALSE(profile.rules.empty());
    // Every key is written out, in the record's own order, so the file reads back to itself.
    EXPECT_EQ(profile.toJson().dump(2), json.dump(2));
    EXPECT_EQ(RoutingProfile::fromJson(profile.toJson()), profile);
}

TEST(BuiltinRouting, RulesAreExplicitAndWellFormed)
{
    const RoutingProfile profile = RoutingProfile::fromJson(readAsset());
    std::set<QString> ids;
    bool anySwitchable = false;
    for (const RouteRule& rule : profile.rules) {
        const std::string id = rule.id.toStdString();
        EXPECT_TRUE(ids.insert(rule.id).second) << "duplicate id " << id;
        EXPECT_FALSE(rule.name.isEmpty()) << id;
        EXPECT_NE(rule.name, rule.id) << id << " needs a name of its own";
        EXPECT_EQ(rule.outbound, QStringLiteral("direct")) << id;
        anySwitchable = anySwitchable || rule.toggle;

        // Plain domain matchers only: the app ships no geosite/geoip data files.
        for (const QString& domain : rule.domains) {
            EXPECT_TRUE(domain.startsWith(QStringLiteral("domain:"))) << id << ": " << domain.toStdString();
            EXPECT_EQ(domain, domain.trimmed().toLower()) << id << ": " << domain.toStdString();
        }
        // Every range is a CIDR block whose address has no host bits set.
        for (const QString& ip : rule.ips) {
            const auto [network, prefix] = QHostAddress::parseSubnet(ip);
            EXPECT_FALSE(network.isNull()) << id << ": " << ip.toStdString();
            EXPECT_EQ((network.toString() + QLatin1Char('/') + QString::number(prefix)).toStdString(),
                      ip.toStdString())
                << id;
        }
        EXPECT_EQ(xray_config::splitRules(rule.ips).ips, rule.ips) << id;
    }
    EXPECT_TRUE(anySwitchable);
}

}  // namespace
}  // namespace tovra
