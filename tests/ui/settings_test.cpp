#include <gtest/gtest.h>

#include <set>

#include "app/ui/view_logic.h"
#include "tests/ui/screen_harness.h"

using namespace tovra;
using namespace tovra::test;

namespace {

class Settings : public UiHarness
{
protected:
    void openSettings()
    {
        show();
        click("settingsAction");
        need("settingsScreen");
    }
    void openAdvanced()
    {
        openSettings();
        click("advancedRow");
        need("advancedScreen");
    }
    // Opens a row's dialog, types the answer and saves it.
    void answer(const QString& row, const QString& text)
    {
        click(row);
        need("askField")->setProperty("text", text);
        click("askSave");
        pumpUntil([&] { return find("askField") == nullptr; }, std::chrono::seconds(2));
        pumpFor(std::chrono::milliseconds(50));
    }
    QString subtitleOf(const QString& row) { return need(row)->property("subtitle").toString(); }
    // The visible items of this name inside the item, drawn or not.
    static void collect(QQuickItem* item, const QString& name, std::vector<QQuickItem*>& out)
    {
        if (!item->isVisible())
            return;
        if (item->objectName() == name)
            out.push_back(item);
        for (QQuickItem* child : item->childItems())
            collect(child, name, out);
    }
    // Every row title and heading of the screen's list starts at one left edge; returns its icons.
    std::vector<QString> expectOneEdge(const QString& screenName)
    {
        QQuickItem* screen = need(screenName);
        pumpFor(std::chrono::milliseconds(350));  // rows appear with the page's slide
        std::vector<QQuickItem*> titles, headers, icons;
        collect(screen, "rowTitle", titles);
        collect(screen, "sectionHeader", headers);
        collect(screen, "rowIcon", icons);
        EXPECT_GE(titles.size(), 3u) << screenName.toStdString();
        const auto left = [&](QQuickItem* item, qreal padding) {
            return item->mapToItem(screen, QPointF(padding, 0)).x();
        };
        const qreal edge = titles.empty() ? 0 : left(titles.front(), 0);
        for (QQuickItem* title : titles)
            EXPECT_EQ(left(title, 0), edge) << screenName.toStdString() << ": " << labelOf(title);
        for (QQuickItem* header : headers)
            EXPECT_EQ(left(header, header->property("leftPadding").toReal()), edge)
                << screenName.toStdString() << ": " << labelOf(header);
        std::vector<QString> names;
        for (QQuickItem* icon : icons)
            if (icon->opacity() > 0)
                names.push_back(icon->property("name").toString());
        return names;
    }
    static std::string labelOf(QQuickItem* item) { return item->property("text").toString().toStdString(); }
};

}  // namespace

TEST_F(Settings, SevenTapsOnTheEngineRowUnlockTheDeveloperRow)
{
    openSettings();
    for (int i = 0; i < 6; ++i)
        click("coreRow");
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(app().devMenu());
    EXPECT_EQ(find("devRow"), nullptr);

    click("coreRow");
    ASSERT_TRUE(waitFor([&] { return app().devMenu(); }));
    need("devRow");
    EXPECT_EQ(messages, QStringList{"Теперь вы разработчик"});

    click("coreRow");
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(messages.size(), 1) << "further taps do nothing";
}

TEST_F(Settings, ThemeSegmentsSetTheTheme)
{
    openSettings();
    click("segment:light");
    ASSERT_TRUE(waitFor([&] { return app().theme() == "light"; }));
    EXPECT_FALSE(view->isDark());
    need("settingsScreen");
}

TEST_F(Settings, DnsDialogSplitsAtCommasAndSpaces)
{
    openAdvanced();
    answer("dnsRow", "  1.1.1.1 ,, 9.9.9.9  ");
    EXPECT_EQ(app().advanced().dns, (QStringList{"1.1.1.1", "9.9.9.9"}));
    EXPECT_EQ(subtitleOf("dnsRow"), "1.1.1.1, 9.9.9.9");

    answer("dnsRow", "");
    EXPECT_TRUE(app().advanced().dns.isEmpty());
    EXPECT_EQ(subtitleOf("dnsRow"), "По умолчанию: 1.1.1.1, 8.8.8.8");
}

TEST(FragmentSize, OneNumberOrTwoJoinedByAHyphen)
{
    const std::vector<std::pair<QString, std::optional<QString>>> cases = {
        {"10-20", "10-20"},        {"5", "5"},           {" 100-200 ", "100-200"},
        {"10-", std::nullopt},     {"-5", std::nullopt}, {"a-b", std::nullopt},
        {"10 - 20", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ui::parseFragmentLength(in), out) << in.toStdString();
}

TEST_F(Settings, FragmentDialogTakesOnlyAValidSize)
{
    openAdvanced();
    answer("fragmentSizeRow", "100-200");
    EXPECT_EQ(app().advanced().fragmentLength, "100-200");
    answer("fragmentSizeRow", "10 - 20");
    EXPECT_EQ(app().advanced().fragmentLength, "100-200") << "an invalid size is dropped silently";
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(Settings, TunnelDelayWhileDisconnectedAsksToConnectFirst)
{
    openAdvanced();
    click("tunnelDelayRow");
    ASSERT_TRUE(waitFor([&] { return subtitleOf("tunnelDelayRow") == "Сначала подключитесь"; }));
}

TEST(DnsText, EmptyPiecesAreDropped)
{
    EXPECT_EQ(ui::parseDns(" 8.8.8.8\n1.0.0.1,"), (QStringList{"8.8.8.8", "1.0.0.1"}));
    EXPECT_TRUE(ui::parseDns(" , ").isEmpty());
}

TEST_F(Settings, ListRowsShareOneLeftEdgeAndNoTwoRowsShareAnIcon)
{
    addLinks(kLinkA);
    openSettings();
    run(app().setDevMenu(true));
    std::vector<QString> icons = expectOneEdge("settingsScreen");
    click("advancedRow");
    view->setFragment(true);  // with its indented size row
    need("fragmentSizeRow");
    for (const QString& name : expectOneEdge("advancedScreen"))
        icons.push_back(name);
    back();
    click("devRow");
    for (const QString& name : expectOneEdge("devScreen"))
        icons.push_back(name);
    back();
    click("splitRow");
    click("segment:bypass");
    icons.push_back(need("pickAppsRow")->property("iconName").toString());

    std::set<QString> seen;
    for (const QString& name : icons)
        EXPECT_TRUE(seen.insert(name).second) << name.toStdString() << " on two rows";
}
