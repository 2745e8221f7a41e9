#include <gtest/gtest.h>

#include <cmath>

#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>

#include "app/ui/view_logic.h"
#include "tests/ui/screen_harness.h"

using namespace tovra;
using namespace tovra::test;

namespace {

class Home : public UiHarness
{
};

QString idOf(const QByteArray& link)
{
    return Server::parse(QString::fromUtf8(link))->id();
}

void collectItems(QQuickItem* item, std::vector<QQuickItem*>& out)
{
    out.push_back(item);
    for (QQuickItem* child : item->childItems())
        collectItems(child, out);
}

double luminance(const QColor& c)
{
    const auto linear = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

// The WCAG contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b)
{
    const double one = luminance(a);
    const double other = luminance(b);
    return (std::max(one, other) + 0.05) / (std::min(one, other) + 0.05);
}

}  // namespace

TEST(DaysLeft, HomeCardAndServersSheetRoundAlike)
{
    using namespace std::chrono_literals;
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    const struct
    {
        std::chrono::minutes left;
        const char* text;
    } cases[] = {
        {24h, "1 дн."}, {47h + 59min, "1 дн."}, {48h, "2 дн."}, {71h, "2 дн."}, {23h + 59min, "23 ч 59 мин"},
    };
    for (const auto& c : cases) {
        Subscription sub;
        sub.expire = now.addSecs(std::chrono::seconds(c.left).count()).toSecsSinceEpoch();
        const QString left = QString::fromUtf8(c.text);
        EXPECT_EQ(ui::subCardLine(sub, now).text, "Осталось " + left) << c.left.count();
        const QString header = ui::subHeaderLine(sub, now);
        EXPECT_TRUE(header.endsWith("(" + left + ")")) << header.toStdString();
    }
}

TEST_F(Home, AddOwnSubscriptionIsDrawnAtItsFullHeight)
{
    show();
    const auto* background = need("addOwnButton")->property("background").value<QQuickItem*>();
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(background->height(), 56);
}

TEST_F(Home, WithoutServersInvitesToGetOrAddASubscription)
{
    show();
    need("noSubscriptionCard");
    need("addOwnButton");
    EXPECT_EQ(find("serverTile"), nullptr);
    EXPECT_EQ(text("statusWord"), "Отключено");
}

TEST_F(Home, PowerButtonGoesThroughConnectingToConnectedAndBack)
{
    addLinks(kLinkA);
    show();
    QStringList words;
    QObject::connect(view.get(), &ui::AppView::changed,
                     [&] { words << find("statusWord")->property("text").toString(); });

    click("powerButton");
    ASSERT_TRUE(waitFor([&] { return app().state() == VpnState::connected; }));
    EXPECT_TRUE(words.contains("Подключение…")) << words.join(", ").toStdString();
    EXPECT_EQ(text("statusWord"), "Подключено");
    EXPECT_FALSE(find("powerProgress")->property("running").toBool());

    click("powerButton");
    ASSERT_TRUE(waitFor([&] { return app().state() == VpnState::disconnected; }));
    EXPECT_EQ(text("statusWord"), "Отключено");
}

TEST_F(Home, FailedConnectionShowsErrorWordAndReason)
{
    script({R"(start reply:"ok":false,"error":"порт занят")"});
    addLinks(kLinkA);
    show();
    click("powerButton");
    ASSERT_TRUE(
        waitFor([&] { return app().state() == VpnState::error || !app().error().value_or("").isEmpty(); }));
    ASSERT_TRUE(waitFor([&] { return find("statusError") != nullptr; }));
    EXPECT_EQ(text("statusWord"), "Ошибка");
    EXPECT_FALSE(text("statusError").isEmpty());
}

TEST_F(Home, ServersSheetSelectsTheChosenServerAndCloses)
{
    addLinks(kLinkA + "\n" + kLinkB);
    show();
    EXPECT_EQ(app().selected()->id(), idOf(kLinkA));
    click("serverTile");
    need("serversSheet");
    click("serverRow:" + idOf(kLinkB));
    ASSERT_TRUE(waitFor([&] { return inside().selectedId() == idOf(kLinkB); }));
    EXPECT_TRUE(waitFor([&] { return find("serversSheet") == nullptr; }))
        << "the sheet closes after a choice";
    EXPECT_EQ(app().selected()->id(), idOf(kLinkB));
}

TEST_F(Home, DeletingASubscriptionAsksFirst)
{
    addLinks(kLinkA);
    show();
    click("serverTile");
    need("serversSheet");

    ASSERT_EQ(app().subs().size(), 1u);
    click("deleteButton");
    need("deleteDialog");
    ASSERT_EQ(app().subs().size(), 1u);
    click("cancelDelete");
    ASSERT_TRUE(waitFor([&] { return find("deleteDialog") == nullptr; }));
    EXPECT_EQ(app().subs().size(), 1u);

    click("deleteButton");
    click("confirmDelete");
    ASSERT_TRUE(waitFor([&] { return app().subs().empty(); }));
    need("noSubscriptionCard");
}

TEST_F(Home, PingsShowInTheColourOfTheirSpeed)
{
    addLinks(kLinkA + "\n" + kLinkB + "\n" + kLinkC);
    show();
    // The first sweep after loading would overwrite the values set here.
    pumpFor(std::chrono::milliseconds(200));
    ASSERT_TRUE(waitFor([&] { return !app().pinging(); }));
    inside().pings() = {{idOf(kLinkA), 149}, {idOf(kLinkB), 150}, {idOf(kLinkC), -1}};
    emit view->changed();
    click("serverTile");
    need("serversSheet");
    const auto pingOf = [&](const QByteArray& link) {
        QQuickItem* row = need("serverRow:" + idOf(link));
        for (QQuickItem* label : row->findChildren<QQuickItem*>()) {
            if (label->property("serverId").toString() == idOf(link))
                return std::make_pair(label->property("text").toString(),
                                      label->property("color").value<QColor>().name());
        }
        return std::make_pair(QString(), QString());
    };
    EXPECT_EQ(pingOf(kLinkA), std::make_pair(QString("149 мс"), QString("#d4af37")));
    EXPECT_EQ(pingOf(kLinkB), std::make_pair(QString("150 мс"), QString("#bdb6a3")));
    EXPECT_EQ(pingOf(kLinkC).first, "нет связи");
}

TEST_F(Home, NamesWithMarkupShowAsTheyAreAndFetchNothing)
{
    HttpsServer images([](const HttpExchange&) {
        return HttpReply{200, {{"Content-Type", "image/png"}}, {}};
    });
    const QByteArray markup = "<img src=\"" + images.base() + "/pixel.png\"><b>bold</b>";
    addLinks(kLinkB.left(kLinkB.indexOf('#') + 1) + QUrl::toPercentEncoding(markup));
    app().subs().front()->name = QString::fromUtf8(markup);
    show();
    click("serverTile");
    need("serversSheet");
    pumpFor(std::chrono::milliseconds(500));

    EXPECT_TRUE(images.exchanges().empty())
        << "the window fetched " << images.exchanges().front().path.toStdString();
    std::vector<QQuickItem*> items;
    collectItems(window->contentItem(), items);
    int shown = 0;
    for (QQuickItem* item : items) {
        if (!item->isVisible() || !item->property("text").toString().contains(QStringLiteral("<b>bold</b>")))
            continue;
        ++shown;
        EXPECT_EQ(item->property("textFormat").toInt(), 0)
            << "rich text in " << item->objectName().toStdString();
    }
    EXPECT_GE(shown, 3) << "the tile, the server row and the subscription's header";
}

TEST_F(Home, WaitingRetryShowsOneCountingLineAndRetriesNowOnRequest)
{
    script({R"(check reply:"ok":false,"ms":-1)"});
    addLinks(kLinkA);
    show();
    click("powerButton");
    ASSERT_TRUE(waitFor([&] { return app().retryAt().has_value(); }));
    ASSERT_TRUE(waitFor([&] { return find("retryNow") != nullptr; }));
    EXPECT_EQ(find("statusError"), nullptr) << "the countdown alone says that a retry comes";
    EXPECT_EQ(text("statusNotice"), "Нет связи с серверами. Попробую снова через 30 с");
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(waitFor([&] { return text("statusNotice").endsWith("через 29 с"); }));

    const auto starts = hostRequests("start").size();
    click("retryNow");
    EXPECT_TRUE(waitFor([&] { return hostRequests("start").size() > starts; }));
}

TEST_F(Home, IdlePowerButtonAndAccentTextStandOutInBothThemes)
{
    show();
    QQmlExpression lookup(qmlContext(window->rootObject()), window->rootObject(), "Theme");
    QObject* theme = lookup.evaluate().value<QObject*>();
    ASSERT_NE(theme, nullptr);
    const auto colour = [](const QObject* o, const char* name) { return o->property(name).value<QColor>(); };
    // The home screen is built anew for each palette: the button is looked up each time.
    const auto disc = [&] { return need("powerButton")->property("background").value<QQuickItem*>(); };
    const auto ring = [&] { return colour(disc()->property("border").value<QObject*>(), "color"); };
    for (const QString name : {"dark", "light"}) {
        run(app().setTheme(name));
        // Colours move over a transition: read them once they stop changing.
        std::pair<QColor, QColor> last;
        ASSERT_TRUE(waitFor([&] {
            const std::pair now{ring(), colour(theme, "backdrop")};
            const bool still = now == last && theme->property("dark").toBool() == (name == "dark");
            last = now;
            if (!still)
                pumpFor(std::chrono::milliseconds(60));
            return still;
        }));
        const QColor backdrop = colour(theme, "backdrop");
        EXPECT_GE(contrast(ring(), backdrop), 3.0) << name.toStdString() << ": the idle ring";
        for (const char* surface : {"backdrop", "card"})
            EXPECT_GE(contrast(colour(theme, "accent"), colour(theme, surface)), 4.5)
                << name.toStdString() << ": small accent text on " << surface;
    }
}

TEST_F(Home, WithoutASubscriptionThePowerButtonOpensTheAddSheet)
{
    show();
    click("powerButton");
    need("addSheet");
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(app().state(), VpnState::disconnected);
}

TEST_F(Home, MessagesLeaveTheControlsTheySpeakOfInView)
{
    const auto expectAbove = [&](const QString& name) {
        QQuickItem* bar = need("messageBar");
        ASSERT_TRUE(waitFor([&] {
            const QQuickItem* item = find(name);
            return item && item->mapToScene(QPointF(0, item->height())).y() <= bar->mapToScene({}).y();
        })) << name.toStdString()
            << " is under the message";
    };
    show();
    view->showError("Сначала добавьте подписку");
    expectAbove("addOwnButton");

    click("addAction");
    need("addField")->setProperty("text", QString::fromUtf8(kLinkA));
    click("addButton");
    ASSERT_TRUE(waitFor([&] { return messages.size() == 2; }));
    expectAbove("serverTile");
}

TEST(Flags, WrittenAsLettersAndDrawnFromTheShippedPictures)
{
    const std::pair<const char*, const char*> letters[] = {
        {"🇳🇱 Amsterdam", "NL Amsterdam"},
        {"Хоп 🇩🇪", "Хоп DE"},
        {"🇺🇸🇬🇧 Два", "USGB Два"},
        {"Без флага", "Без флага"},
    };
    for (const auto& [name, text] : letters)
        EXPECT_EQ(flagLetters(QString::fromUtf8(name)), QString::fromUtf8(text)) << name;

    const std::pair<const char*, const char*> pictures[] = {
        {"%F0%9F%87%B3%F0%9F%87%B1%20NL", "qrc:/Tovra/Ui/flags/nl.svg"},
        {"%F0%9F%87%A6%F0%9F%87%B6%20AQ", ""},  // Antarctica: no picture, the globe stays
        {"Plain", ""},
    };
    for (const auto& [fragment, image] : pictures) {
        const auto server = Server::parse(QString::fromUtf8(kLinkA).section('#', 0, 0) + "#" + fragment);
        ASSERT_TRUE(server);
        EXPECT_EQ(ui::flagImage(*server), QString::fromUtf8(image)) << fragment;
    }
}

TEST_F(Home, ServerTileAndSheetRowsShowTheFlagPicture)
{
    addLinks(QString::fromUtf8(kLinkA).section('#', 0, 0).toUtf8() +
             "#%F0%9F%87%B3%F0%9F%87%B1%20Amsterdam\n" + kLinkB);
    show();
    const auto pictureIn = [](QQuickItem* item) -> QQuickItem* {
        std::vector<QQuickItem*> items;
        collectItems(item, items);
        for (QQuickItem* candidate : items)
            if (candidate->objectName() == "flagPicture" && candidate->isVisible())
                return candidate;
        return nullptr;
    };
    QQuickItem* picture = pictureIn(need("serverTile"));
    ASSERT_NE(picture, nullptr) << "the tile shows the flag in place of the globe";
    EXPECT_TRUE(waitFor([&] { return picture->property("status").toInt() == 1; })) << "Image.Ready";

    click("serverTile");
    need("serversSheet");
    const QString nl = app().subs()[0]->servers[0]->id();
    const QString b = app().subs()[0]->servers[1]->id();
    EXPECT_NE(pictureIn(need("serverRow:" + nl)), nullptr);
    EXPECT_EQ(pictureIn(need("serverRow:" + b)), nullptr) << "no flag, no picture and no globe in a row";
}

TEST(SessionLines, UptimeAndTrafficAsTheHomeScreenWritesThem)
{
    const std::pair<qint64, const char*> uptimes[] = {
        {0, "В сети 0:00"}, {75, "В сети 1:15"}, {3599, "В сети 59:59"}, {3723, "В сети 1:02:03"}};
    for (const auto& [seconds, text] : uptimes)
        EXPECT_EQ(ui::sessionUptime(seconds), QString::fromUtf8(text)) << seconds;
    EXPECT_EQ(ui::sessionTraffic(125'000, 13'000'000, 125'000, 13'000'000),
              "↓ 12,4 МБ  ↑ 123 КБ · ↓ 104,0 Мбит/с  ↑ 1,0 Мбит/с");
    EXPECT_EQ(ui::sessionTraffic(0, 3'500'000'000, 0, 1'000), "↓ 3,26 ГБ  ↑ 0 КБ · ↓ 8 Кбит/с  ↑ 0 Кбит/с");
}

TEST_F(Home, WhileConnectedTheTimeUpAndTheSessionTrafficShow)
{
    script({R"(traffic reply:"ok":true,"result":"{\"up\":0,\"down\":0}")",
            R"(traffic reply:"ok":true,"result":"{\"up\":125000,\"down\":13000000}")"});
    addLinks(kLinkA);
    show();
    EXPECT_EQ(find("sessionUptime"), nullptr);
    click("powerButton");
    ASSERT_TRUE(waitFor([&] { return app().state() == VpnState::connected; }));
    for (int second = 1; second <= 2; ++second) {
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(waitFor([&] { return hostRequests("traffic").size() == std::size_t(second); }));
    }
    EXPECT_TRUE(waitFor([&] {
        return find("sessionTraffic") &&
               text("sessionTraffic") == "↓ 12,4 МБ  ↑ 123 КБ · ↓ 104,0 Мбит/с  ↑ 1,0 Мбит/с";
    })) << (find("sessionTraffic") ? text("sessionTraffic").toStdString() : "no traffic line");
    EXPECT_EQ(text("sessionUptime"), "В сети 0:02");

    click("powerButton");
    ASSERT_TRUE(waitFor([&] { return app().state() == VpnState::disconnected; }));
    EXPECT_TRUE(
        waitFor([&] { return find("sessionUptime") == nullptr && find("sessionTraffic") == nullptr; }));
}
