#include <gtest/gtest.h>

#include "app/links/links.h"
#include "tests/state/state_harness.h"

using namespace tovra;
using namespace tovra::test;

namespace {

class Subscriptions : public StateHarness
{
protected:
    std::shared_ptr<Subscription> added(const QString& url)
    {
        auto sub = std::make_shared<Subscription>();
        sub->url = url;
        inside().subs().push_back(sub);
        return sub;
    }
};

}  // namespace

TEST_F(Subscriptions, SendsTheDeviceHeadersInOrderWithIntentOnlyInTheBackground)
{
    inside().hwid() = "0f8fad5b-d9cb-469f-a165-70867728950e";
    inside().device() = {{"os", "Windows"}, {"osVersion", "10.0.19045"}, {"model", "DESKTOP-1"}};
    body = kLinkA;
    auto sub = added(subUrl());
    run(inside()._fetch(sub, false));
    run(inside()._fetch(sub, true));
    ASSERT_EQ(service->exchanges().size(), 2u);
    const auto names = [](const HttpExchange& e) {
        QStringList out;
        for (const auto& [k, v] : e.headers)
            if (k.startsWith("x-") || k == "User-Agent")
                out << QString::fromUtf8(k + "=" + v);
        return out;
    };
    EXPECT_EQ(names(service->exchanges()[0]),
              (QStringList{"User-Agent=TovraVPN/1.0.30", "x-hwid=0f8fad5b-d9cb-469f-a165-70867728950e",
                           "x-device-os=Windows", "x-ver-os=10.0.19045", "x-device-model=DESKTOP-1",
                           "x-app-version=1.0.30"}));
    EXPECT_EQ(service->exchanges()[1].header("x-tovra-intent"), "refresh");
    EXPECT_EQ(names(service->exchanges()[1]).value(1), "x-tovra-intent=refresh");
}

TEST_F(Subscriptions, RefusalsBecomeTheUsersMessages)
{
    const struct
    {
        int status;
        std::vector<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
        QString failure;
    } cases[] = {
        {404,
         {},
         kLinkA,
         "Подписка не найдена. Проверьте ссылку: возможно, в ней лишний или пропущенный символ."},
        {500, {}, kLinkA, "Сервер подписки ответил 500"},
        {200, {{"x-hwid-max-devices-reached", "true"}}, kLinkA, DeviceLimit::text()},
        {200, {{"x-hwid-not-supported", "true"}}, kLinkA, DeviceLimit::text()},
        {200,
         {},
         infoLink("Subscription EXPIRED"),
         "Подписка закончилась. Продлите её в Telegram-боте @" + Brand::built().supportBot + "."},
        {200, {}, infoLink("device limit"), DeviceLimit::text()},
        {200, {}, infoLink("account disabled"), "Подписка отключена. Напишите в поддержку."},
        {200,
         {},
         infoLink("Пополните баланс") + "\n" + infoLink("Сайт: tovra.example"),
         "Пополните баланс, Сайт: tovra.example"},
        {200, {}, "no servers here", "В подписке нет поддерживаемых серверов"},
        {200, {{"x-tunnel-message", "Plain message"}}, infoLink("expired"), "Plain message"},
        {200, {{"x-tunnel-message", "base64:" + QString("Привет").toUtf8().toBase64()}}, "", "Привет"},
        {200, {{"x-tunnel-message", "base64:%%%"}}, "", "base64:%%%"},
    };
    for (const auto& c : cases) {
        serve = [&](const HttpExchange&) { return HttpReply{c.status, c.headers, c.body}; };
        auto sub = added(subUrl());
        sub->name = "kept";
        EXPECT_EQ(failureOf(inside()._fetch(sub)), c.failure) << c.body.toStdString();
        EXPECT_EQ(sub->name, "kept");
        EXPECT_TRUE(sub->servers.empty());
    }
}

TEST_F(Subscriptions, ReadsCountersTitleIntervalAndRoutingFromHeaders)
{
    const QByteArray profile =
        R"({"version":3,"rules":[{"id":"ru","outbound":"direct","domains":["domain:ru"]}]})";
    body = kLinkA + "\r\n" + infoLink("Осталось 5 дней") + "\r\n" + kLinkB;
    auto sub = added(subUrl());
    sub->expire = 99;
    const struct
    {
        std::vector<std::pair<QByteArray, QByteArray>> headers;
        std::function<void(const Subscription&)> check;
    } cases[] = {
        {{{"subscription-userinfo", "upload=1; download=2;total=3"}},
         [](const Subscription& s) {
             EXPECT_EQ(std::tuple(s.upload, s.download, s.total, s.expire), std::tuple(1, 2, 3, 99));
         }},
        {{{"subscription-userinfo", "expire=soon; bogus; upload = 7 "}},
         [](const Subscription& s) { EXPECT_EQ(std::tuple(s.upload, s.expire), std::tuple(7, 0)); }},
        {{{"profile-title", "base64:" + QString("Товра").toUtf8().toBase64()},
          {"profile-update-interval", "12"}},
         [](const Subscription& s) {
             EXPECT_EQ(std::tuple(s.name, s.updateHours), std::tuple(QString("Товра"), 12));
         }},
        {{{"profile-update-interval", "0"}}, [](const Subscription& s) { EXPECT_EQ(s.updateHours, 12); }},
        {{{"profile-update-interval", "-3"}}, [](const Subscription& s) { EXPECT_EQ(s.updateHours, 12); }},
        {{{"profile-update-interval", "often"}}, [](const Subscription& s) { EXPECT_EQ(s.updateHours, 12); }},
        {{{"x-tunnel-routing", profile}}, [](const Subscription& s) { EXPECT_EQ(s.routing->version, 3); }},
        {{{"x-tunnel-routing", "base64:" + QByteArray(profile).replace("3", "4").toBase64()}},
         [](const Subscription& s) { EXPECT_EQ(s.routing->version, 4); }},
        {{{"x-tunnel-routing", "{not json"}},
         [](const Subscription& s) { EXPECT_EQ(s.routing->version, 4); }},
    };
    for (const auto& c : cases) {
        headers = c.headers;
        run(inside()._fetch(sub));
        ASSERT_EQ(sub->servers.size(), 2u) << "information entries are dropped";
        c.check(*sub);
    }

    // A routing URL is fetched from the service itself.
    serve = [&](const HttpExchange& e) {
        if (e.path == "/routing.json")
            return HttpReply{200, {}, QByteArray(profile).replace("3", "5")};
        return HttpReply{200, {{"x-tunnel-routing", subUrl("/routing.json").toUtf8()}}, body};
    };
    run(inside()._fetch(sub));
    EXPECT_EQ(sub->routing->version, 5);
    EXPECT_TRUE(sub->updatedAt.has_value());
}

TEST_F(Subscriptions, ARoutingProfileNestedBeyondTheLimitIsIgnored)
{
    body = kLinkA;
    auto sub = added(subUrl());
    serve = [&](const HttpExchange& e) {
        if (e.path == "/routing.json")
            return HttpReply{200,
                             {},
                             R"({"version":6,"rules":[{"id":)" + QByteArray(80000, '[') +
                                 QByteArray(80000, ']') + "}]}"};
        return HttpReply{200, {{"x-tunnel-routing", subUrl("/routing.json").toUtf8()}}, body};
    };
    run(inside()._fetch(sub));
    EXPECT_FALSE(sub->routing.has_value());
    EXPECT_EQ(sub->servers.size(), 1u);
}

TEST_F(Subscriptions, AddingAnExistingUrlRefreshesItAndPastedLinksNameTheList)
{
    body = kLinkA + "\n" + kLinkB;
    auto first = run(app().add(subUrl()));
    EXPECT_EQ(first->name, "localhost");
    EXPECT_EQ(first->servers.size(), 2u);
    EXPECT_EQ(inside().selectedId(), first->servers[0]->id())
        << "the first subscription chooses its first server";

    auto again = run(app().add("  " + subUrl() + "  "));
    EXPECT_EQ(again, first);
    EXPECT_EQ(app().subs().size(), 1u);
    EXPECT_EQ(service->exchanges().size(), 2u);

    auto single = run(app().add(QString::fromUtf8(kLinkC)));
    EXPECT_EQ(single->name, "C");
    EXPECT_EQ(single->url, std::nullopt);
    auto many = run(app().add(QString::fromUtf8(kLinkB + "\n" + kLinkC)));
    EXPECT_EQ(many->name, "Мои серверы");
    EXPECT_EQ(inside().selectedId(), first->servers[0]->id()) << "adding keeps the choice";

    EXPECT_EQ(failureOf(app().add("   ")), "Пустая ссылка");
    EXPECT_EQ(failureOf(app().add("hello")), "Не нашёл серверов. Нужна ссылка https://… или vless://…");
    serve = [](const HttpExchange&) { return HttpReply{500, {}, {}}; };
    EXPECT_EQ(failureOf(app().add(subUrl("/other"))), "Сервер подписки ответил 500");
    EXPECT_EQ(app().subs().size(), 3u) << "a failed add adds nothing";
}

TEST_F(Subscriptions, BackgroundRefusalEvictsAndAForegroundFetchBringsItBack)
{
    body = kLinkA;
    auto sub = run(app().add(subUrl()));
    serve = [](const HttpExchange&) { return HttpReply{200, {{"x-hwid-max-devices-reached", "true"}}, {}}; };
    EXPECT_EQ(run(app().refreshAll(true)),
              QString("Подписку открыли на другом устройстве (лимит устройств)"));
    EXPECT_TRUE(inside().evicted().count(*sub->url));
    EXPECT_EQ(app().notice(), std::nullopt) << "nothing was connected, so nothing was stopped";

    inside().notice() = "old";
    serve = [this](const HttpExchange&) { return HttpReply{200, {}, body}; };
    run(app().refresh(sub));
    EXPECT_FALSE(inside().evicted().count(*sub->url));
    EXPECT_EQ(app().notice(), std::nullopt);
}

TEST_F(Subscriptions, RefreshAllTakesOnlyStaleOnesUnlessForcedAndSurvivesRemoval)
{
    body = kLinkA;
    auto a = run(app().add(subUrl("/a")));
    auto b = run(app().add(subUrl("/b")));
    const auto before = service->exchanges().size();
    EXPECT_EQ(run(app().refreshAll()), std::nullopt);
    EXPECT_EQ(service->exchanges().size(), before) << "both are fresh";

    clock.advance(std::chrono::hours(1) + std::chrono::milliseconds(1));
    serve = [&](const HttpExchange& e) {
        if (e.path == "/a")
            run(app().remove(b.get()));  // the user removes a subscription during the walk
        return HttpReply{200, {}, body};
    };
    EXPECT_EQ(run(app().refreshAll()), std::nullopt);
    EXPECT_EQ(service->exchanges().back().path, "/a");
    EXPECT_EQ(app().subs().size(), 1u);
}

TEST_F(Subscriptions, NetworkFailuresAreTheThreeMessages)
{
    auto refused = added("https://127.0.0.1:1/sub");
    EXPECT_EQ(failureOf(inside()._fetch(refused)),
              "Не удалось связаться с сервером подписки. Попробуйте позже");

    serve = [](const HttpExchange&) { return HttpReply{200, {}, {}, true}; };
    auto slow = added(subUrl());
    auto fetch = started(inside()._fetch(slow));
    pumpFor(std::chrono::milliseconds(100));
    clock.advance(std::chrono::seconds(15));
    try {
        fetch.wait();
        ADD_FAILURE() << "a silent service must time out";
    } catch (const UserError& e) {
        EXPECT_EQ(e.text(), "Сервер подписки не ответил вовремя. Попробуйте ещё раз");
    }
}

TEST_F(Subscriptions, ABodyBeyondTheLimitIsCutOffWithItsSize)
{
    serve = [](const HttpExchange&) { return HttpReply{200, {}, QByteArray((32 << 20) + 1, 'x')}; };
    auto endless = added(subUrl());
    EXPECT_EQ(failureOf(inside()._fetch(endless)), "Сервер подписки прислал больше 32 МБ. Проверьте ссылку");
    EXPECT_TRUE(endless->servers.empty());
}
