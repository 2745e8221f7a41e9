#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

#include "app/ui/view_logic.h"
#include "tests/ui/screen_harness.h"

using namespace tovra;
using namespace tovra::test;

namespace {

class AddSheet : public UiHarness
{
protected:
    void openSheet()
    {
        show();
        click("addAction");
        need("addSheet");
    }
    void type(const QString& text) { need("addField")->setProperty("text", text); }
};

}  // namespace

TEST(CleanError, RemovesOneLeadingClassWordOnly)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {"Exception: Нет ответа", "Нет ответа"},
        {"FormatException:Bad", "Bad"},
        {"HttpError:  two spaces", " two spaces"},
        {"Пустая ссылка", "Пустая ссылка"},
        {"Не нашёл серверов. Нужна ссылка https://… или vless://…",
         "Не нашёл серверов. Нужна ссылка https://… или vless://…"},
        {"Note: Exception: x", "Note: Exception: x"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ui::cleanError(in), out) << in.toStdString();
}

TEST_F(AddSheet, PastedLinkIsAddedAndShownOnHome)
{
    openSheet();
    type(QString::fromUtf8(kLinkA + "\n" + kLinkB));
    click("addButton");
    ASSERT_TRUE(waitFor([&] { return !messages.isEmpty(); }));
    EXPECT_EQ(messages.last(), "Добавлено: Мои серверы (2 серв.)");
    EXPECT_TRUE(waitFor([&] { return find("addSheet") == nullptr; }));
    need("serverTile");
    EXPECT_EQ(find("noSubscriptionCard"), nullptr);
}

TEST_F(AddSheet, EnterAddsWhileShiftEnterBreaksTheLine)
{
    openSheet();
    QQuickItem* field = need("addField");
    ASSERT_TRUE(waitFor([&] { return field->hasActiveFocus(); }));
    const QString first = QString::fromUtf8(kLinkA);
    type(first);
    field->setProperty("cursorPosition", first.size());

    QTest::keyClick(window.get(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(field->property("text").toString(), first + "\n");
    EXPECT_TRUE(app().subs().empty());

    type(first + "\n" + QString::fromUtf8(kLinkB));
    QTest::keyClick(window.get(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !messages.isEmpty(); }));
    EXPECT_EQ(messages.last(), "Добавлено: Мои серверы (2 серв.)");
    EXPECT_TRUE(waitFor([&] { return find("addSheet") == nullptr; }));
}

TEST_F(AddSheet, AddButtonIsDrawnAtItsFullHeight)
{
    openSheet();
    const auto* background = need("addButton")->property("background").value<QQuickItem*>();
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(background->height(), 52);
}

TEST_F(AddSheet, FailureStaysUnderTheFieldUntilTheNextKeystroke)
{
    openSheet();
    type("   ");
    click("addButton");
    ASSERT_TRUE(waitFor([&] { return find("addError") != nullptr; }));
    EXPECT_EQ(text("addError"), "Пустая ссылка");
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_TRUE(need("addButton")->isEnabled());

    type("v");
    EXPECT_TRUE(waitFor([&] { return find("addError") == nullptr; }));
}

TEST_F(AddSheet, EmptyClipboardSaysSo)
{
    QGuiApplication::clipboard()->setText(QString());
    openSheet();
    click("addFromClipboard");
    ASSERT_TRUE(waitFor([&] { return find("addError") != nullptr; }));
    EXPECT_EQ(text("addError"), "В буфере обмена пусто");
}

TEST_F(AddSheet, ClipboardTextIsAddedTrimmed)
{
    QGuiApplication::clipboard()->setText("  " + QString::fromUtf8(kLinkC) + "\n");
    openSheet();
    click("addFromClipboard");
    ASSERT_TRUE(waitFor([&] { return !messages.isEmpty(); }));
    EXPECT_EQ(messages.last(), "Добавлено: C (1 серв.)");
    ASSERT_EQ(app().subs().size(), 1u);
    EXPECT_EQ(app().subs()[0]->servers[0]->link, QString::fromUtf8(kLinkC));
}
