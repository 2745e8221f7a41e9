#include <gtest/gtest.h>

#include "app/ui/live_ping.h"
#include "app/ui/ping_chart.h"
#include "app/ui/view_logic.h"
#include "tests/ui/screen_harness.h"

using namespace tovra;
using namespace tovra::test;

TEST(LivePingSummary, ReportsLastAverageAndLoss)
{
    EXPECT_EQ(ui::livePingSummary({}), "сейчас … · среднее — · потери 0%");
    EXPECT_EQ(ui::livePingSummary({40, -1, 60}), "сейчас 60 мс · среднее 50 мс · потери 33%");
    EXPECT_EQ(ui::livePingSummary({-1}), "сейчас нет связи · среднее — · потери 100%");
    EXPECT_EQ(ui::livePingSummary({10, 11}), "сейчас 11 мс · среднее 10 мс · потери 0%");
}

TEST(PingChart, TopIsTheLargestSampleButAtLeastAHundredTimesOnePointTwo)
{
    EXPECT_DOUBLE_EQ(ui::PingChart::topOf({40, 99}), 120);
    EXPECT_DOUBLE_EQ(ui::PingChart::topOf({40, 500, -1}), 600);
}

TEST(MaskConfig, SecretsAreMaskedInsideObjectsAndArrays)
{
    const Json config =
        Json::parse(R"({"outbounds":[{"tag":"proxy","settings":{"servers":[{"password":"p","port":1}],
        "vnext":[{"users":[{"id":"uuid","flow":""}]}]},"streamSettings":{"realitySettings":{"publicKey":"k","shortId":7}}}],
        "user":[{"pass":"x","name":"n"}],"auth":{"inner":"kept"}})");
    EXPECT_EQ(
        ui::maskConfig(config).dump(),
        R"({"outbounds":[{"tag":"proxy","settings":{"servers":[{"password":"•••","port":1}],)"
        R"("vnext":[{"users":[{"id":"•••","flow":""}]}]},"streamSettings":{"realitySettings":{"publicKey":"•••",)"
        R"("shortId":"•••"}}}],"user":[{"pass":"•••","name":"n"}],"auth":{"inner":"kept"}})");
}

namespace {

class Dev : public UiHarness
{
protected:
    void openDev()
    {
        run(app().setDevMenu(true));
        show();
        click("settingsAction");
        click("devRow");
        need("devScreen");
    }
};

}  // namespace

TEST_F(Dev, LivePingMeasuresTheChosenServerAndSummarises)
{
    addLinks(kLinkA);
    openDev();
    auto* live = qobject_cast<ui::LivePing*>(need("livePing")->property("live").value<QObject*>());
    ASSERT_NE(live, nullptr);
    // One cycle: the measurement, then a second's pause on the app's clock.
    ASSERT_TRUE(waitFor([&] { return live->samples().size() == 1; }));
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(waitFor([&] { return live->samples().size() == 2; }));
    EXPECT_EQ(text("livePingSummary"), ui::livePingSummary(live->samples()));
}

TEST_F(Dev, ConfigurationPageMasksSecrets)
{
    addLinks(kLinkA);
    openDev();
    click("configRow");
    const QString config = text("configText");
    EXPECT_TRUE(config.contains("\"password\": \"•••\"")) << config.left(2000).toStdString();
    EXPECT_FALSE(config.contains("pass-a"));
    EXPECT_TRUE(config.contains("\"tag\": \"proxy\""));
}

TEST_F(Dev, WithoutAServerThereIsNoGraphAndNoConfiguration)
{
    openDev();
    EXPECT_EQ(find("livePing"), nullptr);
    EXPECT_FALSE(need("configRow")->isEnabled());
}

TEST_F(Dev, HidingTheMenuTurnsTheOverlayOffToo)
{
    openDev();
    click("fpsRow");
    ASSERT_TRUE(waitFor([&] { return app().showFps(); }));
    need("fpsOverlay");
    click("hideDevRow");
    ASSERT_TRUE(waitFor([&] { return !app().devMenu() && !app().showFps(); }));
    EXPECT_TRUE(waitFor([&] { return find("devScreen") == nullptr; }));
}
