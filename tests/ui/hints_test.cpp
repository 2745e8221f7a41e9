#include <gtest/gtest.h>

#include "tests/ui/screen_harness.h"

using namespace tovra::test;

namespace {

class Hints : public UiHarness
{
protected:
    // The hint is all inside its field, however many lines it takes at this width.
    void expectWhole(const QString& field, const QString& hint)
    {
        const QQuickItem* box = need(field);
        const QQuickItem* label = need(field + ":hint");
        EXPECT_EQ(label->property("text").toString(), hint);
        EXPECT_FALSE(label->property("truncated").toBool());
        EXPECT_LE(label->y() + label->property("implicitHeight").toReal(),
                  box->height() - box->property("bottomPadding").toReal())
            << field.toStdString() << " is lower than its hint";
    }
};

}  // namespace

TEST_F(Hints, ReportCommentAndPickerSearchHintsWrapInsteadOfBeingCut)
{
    show();
    window->resize(360, 800);
    click("settingsAction");
    click("reportRow");
    expectWhole("reportComment", "Необязательно. Не указывайте личные данные и ссылки");
    EXPECT_GT(need("reportComment:hint")->property("lineCount").toInt(), 1)
        << "a narrow window needs two lines";
    back();

    click("splitRow");
    click("segment:bypass");
    click("pickAppsRow");
    expectWhole("pickerSearch", "Поиск или имя программы, например chrome.exe");
    EXPECT_GT(need("pickerSearch:hint")->property("lineCount").toInt(), 1);
    need("pickerSearch")->setProperty("text", "tele");
    EXPECT_TRUE(waitFor([&] { return find("pickerSearch:hint") == nullptr; })) << "typed text hides the hint";
}
