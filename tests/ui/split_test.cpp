#include <gtest/gtest.h>

#include <QFont>

#include "app/ui/app_picker.h"
#include "app/ui/split_editor.h"
#include "app/ui/view_logic.h"
#include "tests/ui/screen_harness.h"

using namespace tovra;
using namespace tovra::test;

namespace {

class Split : public UiHarness
{
protected:
    void openSplit()
    {
        show();
        click("settingsAction");
        click("splitRow");
        need("splitScreen");
    }
    ui::SplitEditor* editor()
    {
        return qobject_cast<ui::SplitEditor*>(need("splitScreen")->property("editor").value<QObject*>());
    }
    ui::AppPicker* picker()
    {
        return qobject_cast<ui::AppPicker*>(need("pickerScreen")->property("picker").value<QObject*>());
    }
};

}  // namespace

TEST_F(Split, RulesFieldKeepsTextOffTheBorderInTheScreensFont)
{
    openSplit();
    const QQuickItem* area = need("proxyRulesField:area");
    EXPECT_GE(area->property("leftPadding").toReal(), 12);
    EXPECT_NE(area->property("font").value<QFont>().family(), "DejaVu Sans Mono");
}

TEST_F(Split, LeavingWithoutChangesStoresNothing)
{
    openSplit();
    back();
    ASSERT_TRUE(waitFor([&] { return find("splitScreen") == nullptr; }));
    EXPECT_FALSE(settings().contains("state")) << "no setSplit, so no save and no reconnection";
}

TEST_F(Split, StrictModeHidesTheBypassFieldAndKeepsItsText)
{
    openSplit();
    need("rulesField:area")->setProperty("text", "  example.ru \n\n   \n192.168.31.0/24");
    click("strictRow");
    ASSERT_TRUE(waitFor([&] { return find("rulesField") == nullptr; }));
    EXPECT_FALSE(need("builtinRow")->isEnabled());
    EXPECT_EQ(need("builtinRow")->property("subtitle").toString(), "Не действует в строгом режиме");

    click("strictRow");
    EXPECT_EQ(need("rulesField:area")->property("text").toString(), "  example.ru \n\n   \n192.168.31.0/24");
    click("strictRow");
    click("splitSave");
    ASSERT_TRUE(waitFor([&] { return find("splitScreen") == nullptr; }));
    EXPECT_EQ(app().split().netMode, SplitMode::only);
    EXPECT_EQ(app().split().rules, (QStringList{"example.ru", "192.168.31.0/24"}))
        << "kept and saved, trimmed";
}

TEST_F(Split, AppsModeOffHidesTheChooserButKeepsThePrograms)
{
    SplitSettings stored;
    stored.appsMode = SplitMode::bypass;
    stored.apps = OrderedSet{"game.exe"};
    run(app().setSplit(stored));
    openSplit();
    EXPECT_EQ(need("pickAppsRow")->property("subtitle").toString(), "Выбрано: 1");
    click("segment:off");
    ASSERT_TRUE(waitFor([&] { return find("pickAppsRow") == nullptr; }));
    EXPECT_EQ(text("appsExplain"), "Все программы идут через VPN");
    click("splitSave");
    ASSERT_TRUE(waitFor([&] { return app().split().appsMode == SplitMode::off; }));
    EXPECT_EQ(app().split().apps, OrderedSet{"game.exe"});
}

TEST_F(Split, PickerOffersToAddATypedNameAndDoneReturnsTheChoice)
{
    openSplit();
    click("segment:bypass");
    click("pickAppsRow");
    need("pickerScreen");
    picker()->setRunning({{"game.exe", "Game", false}, {"svchost.exe", "Host", true}});
    need("pickerSearch")->setProperty("text", "Telegram");
    ASSERT_TRUE(waitFor([&] { return find("pickerAdd") != nullptr; }));
    EXPECT_EQ(need("pickerAdd")->property("title").toString(), "Добавить telegram.exe");
    click("pickerAdd");
    EXPECT_EQ(picker()->selection(), QStringList{"telegram.exe"});
    need("pick:telegram.exe");

    need("pickerSearch")->setProperty("text", "game.exe");
    EXPECT_TRUE(waitFor([&] { return find("pickerAdd") == nullptr; })) << "game.exe is listed already";

    click("pickerDone");
    ASSERT_TRUE(waitFor([&] { return find("pickerScreen") == nullptr; }));
    EXPECT_EQ(editor()->apps(), QStringList{"telegram.exe"});
    EXPECT_EQ(need("pickAppsRow")->property("subtitle").toString(), "Выбрано: 1");
}

TEST_F(Split, GoingBackFromThePickerKeepsTheSelection)
{
    openSplit();
    click("segment:only");
    click("pickAppsRow");
    need("pickerScreen");
    picker()->setRunning({{"game.exe", "Game", false}});
    picker()->setChecked("game.exe", true);
    back();
    ASSERT_TRUE(waitFor([&] { return find("pickerScreen") == nullptr; }));
    EXPECT_TRUE(editor()->apps().isEmpty());
}

TEST_F(Split, PickerCheckboxesSitAtTheRowEnd)
{
    openSplit();
    click("segment:bypass");
    click("pickAppsRow");
    need("pickerScreen");
    picker()->setRunning({{"game.exe", "Game", false}, {"telegram.exe", "Telegram Desktop", false}});
    for (const QString name : {"pick:game.exe", "pick:telegram.exe"}) {
        const QQuickItem* row = need(name);
        const auto* box = row->property("indicator").value<QQuickItem*>();
        ASSERT_NE(box, nullptr);
        EXPECT_NEAR(box->x() + box->width(), row->width() - row->property("rightPadding").toReal(), 1)
            << name.toStdString();
    }
}

TEST(PickerList, SystemProgramsHideUnlessShownOrSelected)
{
    const std::vector<AppInfo> running = {
        {"chrome.exe", "Chrome", false}, {"svchost.exe", "Host", true}, {"lsass.exe", "LSA", true}};
    const auto names = [](const ui::PickerList& list) {
        QStringList out;
        for (const auto& e : list.entries)
            out << e.exe + (e.selected ? "*" : "");
        return out;
    };
    EXPECT_EQ(names(ui::pickerList(running, OrderedSet{"lsass.exe", "gone.exe"}, "", false)),
              (QStringList{"chrome.exe", "lsass.exe*", "gone.exe*"}));
    EXPECT_EQ(names(ui::pickerList(running, OrderedSet{}, "", true)),
              (QStringList{"chrome.exe", "svchost.exe", "lsass.exe"}));
    EXPECT_EQ(names(ui::pickerList(running, OrderedSet{}, "chr", false)), QStringList{"chrome.exe"});
    EXPECT_EQ(ui::pickerList(running, OrderedSet{}, "telegram", false).addName, QString("telegram.exe"));
    EXPECT_EQ(ui::pickerList(running, OrderedSet{}, "chrome.exe", false).addName, std::nullopt);
    EXPECT_EQ(ui::pickerList(running, OrderedSet{}, "  ", false).addName, std::nullopt);
}
