// Pictures of every screen, sheet and dialog in both themes, for a person to look at. Runs only when
// scripts/screenshots asks for it (TOVRA_SCREENSHOTS names the folder) on a real X display.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QStyleHints>
#include <QTest>

#include "app/ui/app_picker.h"
#include "app/ui/live_ping.h"
#include "tests/ui/screen_harness.h"

using namespace tovra;
using namespace tovra::test;

namespace {

// Blanks the squares of running progress rings, which turn for ever.
void maskSpinners(QQuickItem* item, QPainter& painter)
{
    if (!item->isVisible())
        return;
    if (item->inherits("QQuickBusyIndicator") && item->property("running").toBool())
        painter.fillRect(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())), Qt::black);
    for (QQuickItem* child : item->childItems())
        maskSpinners(child, painter);
}

class Screenshots : public UiHarness
{
protected:
    // A text cursor that blinks would never let two frames be alike.
    Screenshots() { QGuiApplication::styleHints()->setCursorFlashTime(0); }

    QImage frame()
    {
        QImage image = window->grabWindow();
        QPainter painter(&image);
        painter.scale(image.width() / double(window->width()), image.height() / double(window->height()));
        maskSpinners(window->contentItem(), painter);
        return image;
    }
    // Once transitions, fades and colour changes have ended: two frames in a row alike.
    void shot(const QString& name)
    {
        settle();
        QImage last;
        const bool still = waitFor([&] {
            QImage now = frame();
            const bool same = !last.isNull() && now == last;
            last = std::move(now);
            if (!same)
                pumpFor(std::chrono::milliseconds(40));
            return same;
        });
        ASSERT_TRUE(still) << name.toStdString() << ": the picture never came to rest";
        const QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(QDir(out).filePath(theme + "-" + name + ".png"))) << name.toStdString();
    }
    void refresh() { emit view->changed(); }
    void closePopups()
    {
        for (QObject* popup : popups())
            QMetaObject::invokeMethod(popup, "close");
        settle();
    }
    // Fills the app with a believable state: two subscriptions, pings, a due date.
    void demoData()
    {
        addLinks(kLinkA.left(kLinkA.indexOf('#')) + "#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt\n" + kLinkB +
                 "\n" + kLinkC);
        addLinks("vless://"
                 "11111111-2222-3333-4444-555555555555@127.0.0.1:443?security=reality&sni=example.com&pbk=k&"
                 "sid=1&type=tcp#%F0%9F%87%B3%F0%9F%87%B1%20Amsterdam");
        auto& main = *app().subs()[0];
        main.name = "Tovra Connect · Премиум";
        main.url = "https://" + env.brand.subHost + "/sub/demo";
        main.upload = 1'200'000'000;
        main.download = 2'300'000'000;
        main.total = 50'000'000'000;
        main.expire = clock.now().addDays(2).toSecsSinceEpoch();
        app().subs()[1]->name = "Мои серверы";
        pumpUntil([&] { return app().backgroundTasks() == 0 && !app().pinging(); });
        const auto servers = app().servers();
        const int ms[] = {48, 163, -1, 92};
        for (std::size_t i = 0; i < servers.size(); ++i)
            inside().pings()[servers[i]->id()] = ms[i % 4];
        refresh();
    }
    void state(VpnState value, std::optional<QString> error = std::nullopt)
    {
        inside().state() = value;
        inside().error() = std::move(error);
        refresh();
    }

    QString out = qEnvironmentVariable("TOVRA_SCREENSHOTS");
    QString theme;
};

}  // namespace

TEST_F(Screenshots, EveryScreenInBothThemes)
{
    if (out.isEmpty() || QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "pictures are taken by scripts/screenshots (Xvfb); set TOVRA_SCREENSHOTS to a folder";
    QDir().mkpath(out);
    show();
    for (const QString& name : {QStringLiteral("dark"), QStringLiteral("light")}) {
        theme = name;
        run(app().setTheme(name));
        for (const auto& sub : std::vector(app().subs()))
            run(app().remove(sub.get()));
        state(VpnState::disconnected);
        inside().update().reset();
        shot("home-empty");

        click("addAction");
        need("addSheet");
        shot("add-sheet");
        need("addField")->setProperty("text", " ");
        click("addButton");
        need("addError");
        shot("add-sheet-error");
        closePopups();

        demoData();
        shot("home");
        state(VpnState::connecting);
        shot("home-connecting");
        inside().notice() = "«A» не отвечает — переключил на «B»";
        state(VpnState::connected);
        inside().session() =
            SessionFigures{clock.now().addSecs(-754), {3'100'000, 48'600'000}, 21'000, 1'450'000};
        refresh();
        shot("home-connected");
        inside().session().reset();
        inside().notice().reset();
        state(VpnState::error, "Сервер не отвечает. Попробуйте другой");
        shot("home-error");
        inside().retryAt() = clock.now().addSecs(30);
        inside().notice() = "Нет связи с серверами. Попробую снова через 30 с";
        state(VpnState::error, "Нет связи с сервером — пробую снова");
        shot("home-retry");
        inside().retryAt().reset();
        inside().notice().reset();
        state(VpnState::disconnected);
        inside().update() =
            UpdateInfo{"1.0.31", 3031, "https://example.com/dl", "Быстрее подключение, исправлены ошибки"};
        refresh();
        shot("home-update");
        inside().update().reset();
        refresh();

        click("serverTile");
        need("serversSheet");
        shot("servers-sheet");
        click("deleteButton");
        need("deleteDialog");
        shot("delete-dialog");
        click("cancelDelete");
        closePopups();
        click("settingsAction");
        need("settingsScreen");
        run(app().setDevMenu(true));
        shot("settings");
        click("advancedRow");
        need("advancedScreen");
        shot("advanced");
        click("dnsRow");
        need("dnsDialog");
        shot("dns-dialog");
        closePopups();
        click("qrRow:0");
        need("qrDialog");
        shot("qr-dialog");
        closePopups();
        click("logRow");
        need("logScreen");
        shot("log");
        back();
        back();

        click("reportRow");
        need("reportPreview");
        shot("report");
        back();

        click("splitRow");
        need("splitScreen");
        click("segment:bypass");
        shot("split");
        click("pickAppsRow");
        need("pickerScreen");
        auto* picker =
            qobject_cast<ui::AppPicker*>(need("pickerScreen")->property("picker").value<QObject*>());
        picker->setRunning({{"chrome.exe", "Google Chrome", false},
                            {"telegram.exe", "Telegram Desktop", false},
                            {"steam.exe", "Steam", false},
                            {"svchost.exe", "Host Process", true}});
        picker->setChecked("telegram.exe", true);
        need("pickerSearch")->setProperty("text", "");
        shot("picker");
        need("pickerSearch")->setProperty("text", "discord");
        shot("picker-add");
        back();
        back();

        click("devRow");
        need("devScreen");
        auto* live = qobject_cast<ui::LivePing*>(need("livePing")->property("live").value<QObject*>());
        for (int v : {52, 48, 61, 55, -1, 47, 44, 180, 64, 58, 50, 49, -1, -1, 62, 57, 53, 51})
            live->append(v);
        shot("developer");
        click("configRow");
        need("configScreen");
        shot("config");
        back();
        back();
        back();
        need("homeScreen");
    }
}
