#include <gtest/gtest.h>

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
