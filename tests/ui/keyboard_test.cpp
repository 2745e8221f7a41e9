// Every control reached with Tab, marked while it has the focus, and operated with Space.
#include <gtest/gtest.h>

#include <set>

#include <QTest>

#include "tests/ui/screen_harness.h"

using namespace tovra;
using namespace tovra::test;

namespace {

class Keyboard : public UiHarness
{
protected:
    QQuickItem* focused() const { return window->activeFocusItem(); }
    // Presses Tab until the focus comes back round, and gives the named controls it passed.
    std::set<QString> tabRound()
    {
        std::set<QString> names;
        std::vector<QQuickItem*> seen;
        for (int i = 0; i < 60; ++i) {
            QTest::keyClick(window.get(), Qt::Key_Tab);
            pumpFor(std::chrono::milliseconds(10));
            QQuickItem* item = focused();
            if (!item || std::find(seen.begin(), seen.end(), item) != seen.end())
                break;
            seen.push_back(item);
            names.insert(item->objectName());
        }
        return names;
    }
    // Tabs to the control; fails when the round passes without it.
    void tabTo(const QString& name)
    {
        for (int i = 0; i < 60; ++i) {
            QTest::keyClick(window.get(), Qt::Key_Tab);
            pumpFor(std::chrono::milliseconds(10));
            if (focused() && focused()->objectName() == name)
                return;
        }
        FAIL() << "Tab never reaches " << name.toStdString();
    }
    static bool ringShown(QQuickItem* row)
    {
        for (QQuickItem* child : row->childItems())
            if (child->objectName() == "focusRing")
                return child->isVisible();
        return false;
    }
    void expectReached(const std::set<QString>& names, const std::vector<QString>& wanted)
    {
        for (const QString& name : wanted)
            EXPECT_TRUE(names.count(name)) << "Tab skips " << name.toStdString();
    }
};

}  // namespace

TEST_F(Keyboard, HomeAndTheServersSheetAreReachedAndOperated)
{
    addLinks(kLinkA + "\n" + kLinkB);
    show();
    pumpFor(std::chrono::milliseconds(350));
    expectReached(tabRound(), {"addAction", "settingsAction", "powerButton", "serverTile"});

    tabTo("serverTile");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(need("serverTile")
                  ->property("background")
                  .value<QQuickItem*>()
                  ->property("border")
                  .value<QObject*>()
                  ->property("width")
                  .toInt(),
              2)
        << "the focused tile is marked";
    QTest::keyClick(window.get(), Qt::Key_Space);
    need("serversSheet");
    pumpFor(std::chrono::milliseconds(350));
    const QString other = "serverRow:" + Server::parse(QString::fromUtf8(kLinkB))->id();
    const std::set<QString> inSheet = tabRound();
    expectReached(inSheet, {"pingButton", "deleteButton", other});
    EXPECT_FALSE(inSheet.count("powerButton")) << "the focus stays in the open sheet";

    tabTo(other);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(ringShown(focused()));
    QTest::keyClick(window.get(), Qt::Key_Space);
    EXPECT_TRUE(waitFor([&] { return find("serversSheet") == nullptr; }));
    EXPECT_EQ(app().selected()->name, "B");
}

TEST_F(Keyboard, EverySettingsRowIsReachedMarkedAndOperated)
{
    show();
    click("settingsAction");
    need("settingsScreen");
    pumpFor(std::chrono::milliseconds(350));
    expectReached(tabRound(), {"backButton", "splitRow", "segment:auto", "segment:light", "segment:dark",
                               "autoConnectRow", "advancedRow", "updateRow", "reportRow", "coreRow"});

    tabTo("segment:light");
    ASSERT_FALSE(HasFatalFailure());
    QTest::keyClick(window.get(), Qt::Key_Space);
    EXPECT_TRUE(waitFor([&] { return app().theme() == "light"; }));

    tabTo("advancedRow");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(ringShown(focused()));
    QTest::keyClick(window.get(), Qt::Key_Space);
    need("advancedScreen");
    pumpFor(std::chrono::milliseconds(350));
    expectReached(tabRound(), {"autoBestRow", "tunnelDelayRow", "dnsRow", "strategyRow", "fragmentRow",
                               "muxRow", "logRow"});
    tabTo("muxRow");
    ASSERT_FALSE(HasFatalFailure());
    QTest::keyClick(window.get(), Qt::Key_Space);
    EXPECT_TRUE(waitFor([&] { return app().advanced().mux; }));
}
