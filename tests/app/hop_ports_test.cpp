#include "app/links/links.h"

#include <set>

#include <gtest/gtest.h>

using namespace tovra;

TEST(HopPorts, NormalisesTheListAndTellsSinglePortsApart)
{
    const struct
    {
        QString portText;
        std::optional<QString> mport;
        std::optional<QString> expected;
    } cases[] = {
        {QStringLiteral("443"), std::nullopt, std::nullopt},
        {QStringLiteral("443"), QStringLiteral("443"), std::nullopt},
        {QStringLiteral(""), std::nullopt, std::nullopt},
        {QStringLiteral("20000-30000"), std::nullopt, QStringLiteral("20000-30000")},
        {QStringLiteral("443, 8443"), std::nullopt, QStringLiteral("443,8443")},
        {QStringLiteral("443"), QStringLiteral(" 8443 ,443,20000-30000"),
         QStringLiteral("443,8443,20000-30000")},
        {QStringLiteral("443,abc,1-2-3,-5,6-"), std::nullopt, std::nullopt},
        {QStringLiteral("443,abc,1-2-3,8443"), std::nullopt, QStringLiteral("443,8443")},
        {QStringLiteral(""), QStringLiteral("5-6"), QStringLiteral("5-6")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hopPorts(c.portText, c.mport), c.expected)
            << c.portText.toStdString() << " / " << c.mport.value_or(QStringLiteral("(none)")).toStdString();
    }
}

TEST(HopPorts, LongListsAreReadInLinearTime)
{
    QStringList pieces;
    for (int i = 0; i < 200000; ++i)
        pieces.append(QString::number(1 + i % 60000));
    const auto list = hopPorts(QStringLiteral("443"), pieces.join(QLatin1Char(',')));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->count(QLatin1Char(',')), 59999);  // 1..60000 each once, 443 among them
}

TEST(RandomHopPort, ChoosesAnotherPortOfTheList)
{
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(randomHopPort(QStringLiteral("hy2://a@h.example:443,8443"), 443), 8443);
    EXPECT_EQ(randomHopPort(QStringLiteral("hy2://a@h.example:443"), 443), std::nullopt);
    EXPECT_EQ(randomHopPort(QStringLiteral("hy2://a@h.example:443?mport=443"), 443), std::nullopt);
    EXPECT_EQ(randomHopPort(QStringLiteral("vless://id@h.example:443"), 443), std::nullopt);
    EXPECT_EQ(randomHopPort(QStringLiteral("hy2://a@h.example:443?mport=8443"), 443), 8443);
    // A query that does not decode gives no mport; the authority's list still counts.
    EXPECT_EQ(randomHopPort(QStringLiteral("hy2://a@h.example:443,8443/?mport=%zz"), 443), 8443);
    EXPECT_EQ(randomHopPort(QStringLiteral("socks5://h.example?x=%"), 1080), std::nullopt);
    // A range that is not rising contributes nothing.
    EXPECT_EQ(randomHopPort(QStringLiteral("hy2://a@h.example:443,30-20"), 443), std::nullopt);
}

TEST(RandomHopPort, DrawsFromRangesAndSpreads)
{
    std::set<int> seen;
    for (int i = 0; i < 200; ++i) {
        const auto port = randomHopPort(QStringLiteral("hysteria2://a@[::1]:20000-20009"), 443);
        ASSERT_TRUE(port.has_value());
        EXPECT_GE(*port, 20000);
        EXPECT_LE(*port, 20009);
        seen.insert(*port);
    }
    EXPECT_GT(seen.size(), 5u);
    // A range draws one port; when that is the current one, there is nothing else to offer.
    std::set<std::optional<int>> results;
    for (int i = 0; i < 200; ++i)
        results.insert(randomHopPort(QStringLiteral("hy2://a@h.example:5-6"), 5));
    EXPECT_EQ(results, (std::set<std::optional<int>>{std::nullopt, 6}));
}
