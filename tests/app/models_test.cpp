#include "app/model/models.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include "tests/support/qt_print.h"

using namespace tovra;
using namespace std::chrono_literals;

namespace {

Server serverWith(QString protocol, Json stream = nullptr, QString link = {}, QString name = {})
{
    Server s;
    s.protocol = std::move(protocol);
    s.link = std::move(link);
    s.name = std::move(name);
    s.outbound = Json{{"tag", "proxy"}, {"protocol", s.protocol.toStdString()}};
    if (!stream.is_null())
        s.outbound["streamSettings"] = std::move(stream);
    return s;
}

}  // namespace

TEST(ServerId, IsFnv1aOfTheLinkBytesInLowerCaseHex)
{
    const struct
    {
        QString link;
        QString id;
    } cases[] = {
        {"abc", "1a47e90b"},
        {"", "811c9dc5"},
        {"a", "e40c292c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serverWith("vless", nullptr, c.link).id(), c.id) << c.link.toStdString();
    EXPECT_NE(serverWith("vless", nullptr, "vless://A@h:1").id(),
              serverWith("vless", nullptr, "vless://a@h:1").id());
}

TEST(ServerDerived, DescriptionNamesProtocolTransportAndSecurity)
{
    const struct
    {
        QString protocol;
        Json stream;
        QString description;
    } cases[] = {
        {"vless", {{"network", "tcp"}, {"security", "reality"}}, "VLESS · TCP · reality"},
        {"vmess", {{"network", "ws"}}, "VMess · ws"},
        {"vmess", {{"network", "ws"}, {"security", "none"}}, "VMess · ws"},
        {"trojan", nullptr, "Trojan · TCP"},
        {"trojan", {{"network", nullptr}, {"security", "tls"}}, "Trojan · TCP · tls"},
        {"shadowsocks", {{"network", "tcp"}, {"security", "tls"}}, "Shadowsocks · tls"},
        {"hysteria", {{"network", "hysteria"}, {"security", "tls"}}, "Hysteria2"},
        {"socks", nullptr, "SOCKS · TCP"},
        {"wireguard", {{"network", "grpc"}}, "wireguard · grpc"},
        {"vmess", "ws", "VMess · TCP"},  // settings that are not an object hold nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(serverWith(c.protocol, c.stream).description(), c.description) << c.stream.dump();
}

TEST(ServerDerived, UdpTransportsAndSalamanderPassword)
{
    EXPECT_TRUE(serverWith("hysteria").isUdp());
    EXPECT_TRUE(serverWith("vmess", {{"network", "kcp"}}).isUdp());
    EXPECT_FALSE(serverWith("vless", {{"network", "ws"}}).isUdp());

    const Json salamander = {
        {"finalmask", {{"udp", {{{"type", "salamander"}, {"settings", {{"password", "pw"}}}}}}}}};
    EXPECT_EQ(serverWith("hysteria", salamander).salamander(), QString("pw"));
    const Json other = {{"finalmask", {{"udp", {{{"type", "xor"}, {"settings", {{"password", "pw"}}}}}}}}};
    EXPECT_EQ(serverWith("hysteria", other).salamander(), std::nullopt);
    EXPECT_EQ(serverWith("hysteria", {{"finalmask", {{"udp", Json::array()}}}}).salamander(), std::nullopt);
    EXPECT_EQ(serverWith("hysteria").salamander(), std::nullopt);
    EXPECT_EQ(serverWith("hysteria", Json::array({salamander})).salamander(), std::nullopt);
}

TEST(ServerDerived, FlagIsALeadingPairOfRegionalIndicators)
{
    const QString de = QString::fromUtf8("🇩🇪");
    EXPECT_EQ(serverWith("vless", nullptr, {}, de + " Frankfurt").flag(), de);
    EXPECT_EQ(serverWith("vless", nullptr, {}, "  " + de + "Frankfurt").flag(), de);
    EXPECT_EQ(serverWith("vless", nullptr, {}, "Frankfurt " + de).flag(), QString());
    EXPECT_EQ(serverWith("vless", nullptr, {}, QString::fromUtf8("🇩")).flag(), QString());
}

TEST(DisplayHelpers, StripFlagsRemovesEveryFlagAndItsSpacing)
{
    const QString de = QString::fromUtf8("🇩🇪"), nl = QString::fromUtf8("🇳🇱");
    EXPECT_EQ(stripFlags(de + "  Frankfurt "), "Frankfurt");
    EXPECT_EQ(stripFlags("Amsterdam " + nl + " Fast"), "Amsterdam Fast");
    EXPECT_EQ(stripFlags("Plain"), "Plain");
}

TEST(DisplayHelpers, LeftTextBoundaries)
{
    const struct
    {
        std::chrono::milliseconds d;
        const char* text;
    } cases[] = {
        {0s, "1 мин"},
        {59s, "1 мин"},
        {60s, "1 мин"},
        {61min, "1 ч 1 мин"},
        {5h + 12min, "5 ч 12 мин"},
        {2h, "2 ч"},
        {23h + 59min, "23 ч 59 мин"},
        {24h, "1 дн."},
        {3 * 24h + 5h, "3 дн."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(leftText(c.d), QString::fromUtf8(c.text)) << c.d.count();
}

TEST(DisplayHelpers, GbTextAndSubDate)
{
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0,0 ГБ"},
        {13'421'772'800, "12,5 ГБ"},
        {1'073'741'824, "1,0 ГБ"},
        {50'000'000'000, "46,6 ГБ"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(gbText(bytes), QString::fromUtf8(text)) << bytes;

    const auto march5 = QDateTime(QDate(2026, 3, 5), QTime(12, 0)).toSecsSinceEpoch();
    EXPECT_EQ(subDate(march5), QString::fromUtf8("5 марта 2026"));
    const auto dec31 = QDateTime(QDate(2025, 12, 31), QTime(23, 59)).toSecsSinceEpoch();
    EXPECT_EQ(subDate(dec31), QString::fromUtf8("31 декабря 2025"));
}

TEST(SubscriptionJson, MissingMembersTakeTheirDefaults)
{
    const auto s = Subscription::fromJson(Json{{"url", "https://sub.example/x"}});
    EXPECT_EQ(s.url, QString("https://sub.example/x"));
    EXPECT_EQ(s.name, QString::fromUtf8("Подписка"));
    EXPECT_TRUE(s.servers.empty());
    EXPECT_EQ(s.upload + s.download + s.total + s.expire, 0);
    EXPECT_EQ(s.updatedAt, std::nullopt);
    EXPECT_EQ(s.updateHours, 1);
    EXPECT_EQ(s.routing, std::nullopt);
    EXPECT_TRUE(s.isStale(QDateTime::currentDateTime()));
}

TEST(SubscriptionJson, WritesAllTenKeysInOrderAndReadsThemBack)
{
    Subscription s;
    s.url = "https://sub.example/x";
    s.name = "Mine";
    s.upload = 1;
    s.download = 2;
    s.total = 3;
    s.expire = 4;
    s.updatedAt = QDateTime(QDate(2026, 1, 15), QTime(11, 0, 0, 250));
    s.updateHours = 12;
    s.routing =
        RoutingProfile{2, {RouteRule{"ru", "RU", "direct", {"domain:ru"}, {"10.0.0.0/8"}, true, false}}};

    const Json j = s.toJson();
    EXPECT_EQ(
        j.dump(),
        R"({"url":"https://sub.example/x","name":"Mine","servers":[],"upload":1,"download":2,"total":3,)"
        R"("expire":4,"updatedAt":"2026-01-15T11:00:00.250","updateHours":12,"routing":{"version":2,)"
        R"("rules":[{"id":"ru","name":"RU","outbound":"direct","domains":["domain:ru"],"ips":["10.0.0.0/8"],)"
        R"("toggle":true,"default":false}]}})");
    const auto back = Subscription::fromJson(j);
    EXPECT_EQ(back.toJson(), j);
    EXPECT_EQ(Subscription{}.toJson().dump(),
              R"({"url":null,"name":"Подписка","servers":[],"upload":0,"download":0,"total":0,"expire":0,)"
              R"("updatedAt":null,"updateHours":1,"routing":null})");
}

TEST(SubscriptionJson, UpdatedAtIsReadLeniently)
{
    const struct
    {
        const char* text;
        std::optional<QDateTime> expected;
    } cases[] = {
        {"2026-01-15T11:00:00.250", QDateTime(QDate(2026, 1, 15), QTime(11, 0, 0, 250))},
        {"2026-01-15T10:59:59.999999", QDateTime(QDate(2026, 1, 15), QTime(10, 59, 59, 999))},
        {"2026-01-15 11:00", QDateTime(QDate(2026, 1, 15), QTime(11, 0))},
        {"2026-01-15", QDateTime(QDate(2026, 1, 15), QTime(0, 0))},
        {"2026-01-15T11:00:00Z", QDateTime(QDate(2026, 1, 15), QTime(11, 0), QTimeZone::utc()).toLocalTime()},
        {"yesterday", std::nullopt},
        {"2026-13-40T11:00:00", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto s = Subscription::fromJson(Json{{"url", "u"}, {"updatedAt", c.text}});
        EXPECT_EQ(s.updatedAt, c.expected) << c.text;
    }
}

TEST(SubscriptionStale, OneHourIsFreshAndAnyMoreIsStale)
{
    const QDateTime now(QDate(2026, 1, 15), QTime(12, 0));
    Subscription s;
    s.url = "https://sub.example/x";
    s.updatedAt = now.addSecs(-3600);
    EXPECT_FALSE(s.isStale(now));
    EXPECT_TRUE(s.isStale(now.addMSecs(1)));
    // A stored time a microsecond past the hour is read down to the millisecond, so it counts as stale.
    EXPECT_TRUE(
        Subscription::fromJson(Json{{"url", "u"}, {"updatedAt", "2026-01-15T10:59:59.999999"}}).isStale(now));

    s.url.reset();
    EXPECT_FALSE(s.isStale(now.addYears(1)));
    s.updatedAt.reset();
    EXPECT_FALSE(s.isStale(now));
}

TEST(RecordJson, WrongTypesAndUnknownModesFail)
{
    const Json bad[] = {
        {{"url", 5}},       {{"name", true}},           {{"upload", "12"}},
        {{"upload", 1.5}},  {{"servers", "vless://x"}}, {{"servers", {1}}},
        {{"routing", "x"}},
    };
    for (const auto& j : bad)
        EXPECT_THROW(Subscription::fromJson(j), JsonFormatError) << j.dump();
    EXPECT_THROW(SplitSettings::fromJson(Json{{"appsMode", "Only"}}), JsonFormatError);
    EXPECT_THROW(SplitSettings::fromJson(Json{{"netMode", "sometimes"}}), JsonFormatError);
    EXPECT_THROW(SplitSettings::fromJson(Json{{"toggles", {{"ru", "yes"}}}}), JsonFormatError);
    EXPECT_THROW(AdvancedSettings::fromJson(Json{{"dns", {"1.1.1.1", 8}}}), JsonFormatError);
    EXPECT_THROW(RouteRule::fromJson(Json{{"toggle", "true"}}), JsonFormatError);
    EXPECT_THROW(RoutingProfile::fromJson(Json::array()), JsonFormatError);
}

TEST(RouteRuleJson, OnlyAnIdGivesADirectAlwaysOnRule)
{
    const auto rule = RouteRule::fromJson(Json{{"id", "ru"}});
    EXPECT_EQ(rule, (RouteRule{"ru", "ru", "direct", {}, {}, false, true}));
    SplitSettings split;
    split.toggles["ru"] = false;
    EXPECT_TRUE(split.isOn(rule));

    RouteRule switchable{"ads", "Реклама", "block", {"domain:ads.example"}, {}, true, false};
    EXPECT_FALSE(SplitSettings{}.isOn(switchable));
    split.toggles["ads"] = true;
    EXPECT_TRUE(split.isOn(switchable));
    EXPECT_EQ(RouteRule::fromJson(switchable.toJson()), switchable);
}

TEST(SettingsJson, RoundTripsKeepOrderAndDefaults)
{
    SplitSettings split;
    split.appsMode = SplitMode::only;
    split.apps = {"telegram.exe", "chrome.exe", "zoom.exe"};
    split.netMode = SplitMode::bypass;
    split.rules = {"domain:ya.ru", "10.0.0.0/8"};
    split.proxyRules = {"youtube.com"};
    split.bypassLan = false;
    split.builtin = false;
    split.toggles = {{"ru", false}};
    const Json j = split.toJson();
    EXPECT_EQ(j.dump(),
              R"({"appsMode":"only","apps":["telegram.exe","chrome.exe","zoom.exe"],"netMode":"bypass",)"
              R"("rules":["domain:ya.ru","10.0.0.0/8"],"proxyRules":["youtube.com"],"bypassLan":false,)"
              R"("builtin":false,"toggles":{"ru":false}})");
    EXPECT_EQ(SplitSettings::fromJson(j), split);
    EXPECT_EQ(SplitSettings::fromJson(Json::object()), SplitSettings{});

    AdvancedSettings adv{true, {"9.9.9.9"}, "IPIfNonMatch", false, "5-9", true};
    EXPECT_EQ(adv.toJson().dump(),
              R"({"autoBest":true,"dns":["9.9.9.9"],"domainStrategy":"IPIfNonMatch","fragment":false,)"
              R"("fragmentLength":"5-9","mux":true})");
    EXPECT_EQ(AdvancedSettings::fromJson(adv.toJson()), adv);
    EXPECT_EQ(AdvancedSettings::fromJson(Json{{"dns", nullptr}}), AdvancedSettings{});
}

TEST(Enumerations, NamesAreExactlyTheStoredOnes)
{
    EXPECT_EQ(vpnStateName(VpnState::connecting), "connecting");
    EXPECT_EQ(vpnStateName(VpnState::error), "error");
    for (auto mode : {SplitMode::off, SplitMode::bypass, SplitMode::only})
        EXPECT_EQ(splitModeFromName(splitModeName(mode)), mode);
    EXPECT_EQ(QString::fromUtf8(DeviceLimit().what()), DeviceLimit::text());
}
