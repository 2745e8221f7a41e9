// Connecting and keeping the connection alive, over the scripted stand-in host in virtual time. The
// real host cannot be used here: its start creates a TUN adapter.

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "app/links/links.h"

#include "tests/state/state_harness.h"

using namespace std::chrono_literals;
using namespace tovra;
using namespace tovra::test;

namespace {

const std::string kOk = R"(reply:"ok":true,"ms":5)";
const std::string kFail = R"(reply:"ok":false,"ms":-1)";
const QString kGiveUp =
    QString::fromUtf8("Нет связи ни с одним сервером. Проверьте интернет и нажмите кнопку");

QString countdown(const char* delay)
{
    return QString::fromUtf8("Нет связи с серверами. Попробую снова через ") + QString::fromUtf8(delay);
}

// Hysteria2 (UDP) and Trojan (TCP) servers in Germany and the Netherlands, each on its own port.
const QByteArray kDe = "%F0%9F%87%A9%F0%9F%87%AA%20";
const QByteArray kNl = "%F0%9F%87%B3%F0%9F%87%B1%20";
QByteArray hy2(int port, const QByteArray& flag, const char* name)
{
    return "hy2://pw@127.0.0.1:" + QByteArray::number(port) + "?sni=localhost#" + flag + name;
}
QByteArray trojan(int port, const QByteArray& flag, const char* name)
{
    return "trojan://pw@127.0.0.1:" + QByteArray::number(port) + "?security=tls&sni=localhost#" + flag + name;
}

// The last letter of each server's name, in order.
QString letters(const std::vector<ServerPtr>& servers)
{
    QString out;
    for (const auto& s : servers)
        out += s->name.right(1);
    return out;
}

// The server of `servers` that an engine configuration dials.
ServerPtr dialledBy(const Json& request, const std::vector<ServerPtr>& servers)
{
    const auto config = QString::fromStdString(request["config"].get<std::string>());
    for (const auto& s : servers)
        if (config.contains(QRegularExpression(QStringLiteral("\"port\":\\s*%1\\b").arg(s->port))))
            return s;
    return nullptr;
}

class Recovery : public StateHarness
{
protected:
    // The servers come from the service, so the forced refresh of a recovery shows as a request.
    void loadWith(const QByteArray& links)
    {
        body = links;
        run(app().load());
        list = run(app().add(subUrl()));
        ASSERT_TRUE(pumpUntil([&] { return !app().pinging(); }));
        settle();
    }

    // Lets queued state records and host replies through.
    void settle()
    {
        pumpFor(30ms);
        barrier();
        pumpFor(30ms);
    }

    // One health period of virtual time, with its check answered.
    void period()
    {
        clock.advance(Vpn::kHealthPeriod);
        settle();
    }

    // Until the recovery rests: a retry pending, or given up.
    void untilWaiting()
    {
        ASSERT_TRUE(pumpUntil([&] {
            return !inside().recovering() && ((inside().retryTimer() && inside().retryTimer()->isActive()) ||
                                              app().notice() == kGiveUp);
        }));
    }

    // The servers the host was told to start, in order, by the last letter of their names.
    QString started()
    {
        std::vector<ServerPtr> servers;
        for (const auto& request : hostRequests("start"))
            if (const auto s = dialledBy(request, list->servers))
                servers.push_back(s);
        return letters(servers);
    }

    ServerPtr server(QChar letter) const
    {
        for (const auto& s : list->servers)
            if (s->name.endsWith(letter))
                return s;
        return nullptr;
    }

    std::shared_ptr<Subscription> list;
};

}  // namespace

TEST_F(Recovery, RestartsTheSameServerThenSwitchesToTheBestOtherOne)
{
    // check 1 connects; ticks 2-4 fail (error at the third); the restart's two checks fail; the switch
    // connects.
    script({"check " + kOk, "check " + kFail, "check " + kFail, "check " + kFail, "check " + kFail,
            "check " + kFail, "check " + kOk});
    loadWith(kLinkA + "\n" + kLinkB + "\n" + kLinkC);
    inside().pings() = {{list->servers[1]->id(), 80}, {list->servers[2]->id(), 50}};
    std::vector<std::pair<QString, QString>> alerts;
    QObject::connect(&app(), &AppState::alert,
                     [&](const QString& title, const QString& text) { alerts.emplace_back(title, text); });
    run(app().connect());
    settle();
    ASSERT_EQ(app().state(), VpnState::connected);
    ASSERT_EQ(app().selected()->name, list->servers[0]->name);
    const auto fetches = service->exchanges().size();

    period();
    period();
    period();  // third failed tick: error; the same server restarts, fails its two checks, then C takes over
    ASSERT_TRUE(
        pumpUntil([&] { return hostRequests("start").size() == 3 && app().state() == VpnState::connected; }));
    settle();
    EXPECT_EQ(started(), "AAC") << "first the same server again, then C: faster than B";
    ASSERT_EQ(service->exchanges().size(), fetches + 1) << "the first step refreshes the subscriptions";
    EXPECT_EQ(service->exchanges().back().header("x-tovra-intent"), "refresh");
    EXPECT_EQ(app().selected(), list->servers[2]);
    EXPECT_TRUE(storedState().contains(R"("selected":")" + list->servers[2]->id()));
    EXPECT_EQ(inside().recoverySteps(), 0) << "connected resets the recovery";
    EXPECT_EQ(app().notice(), QString::fromUtf8("«A» не отвечает — переключил на «C»"))
        << "flags stripped; the notice stays";
    const std::vector<std::pair<QString, QString>> expected = {
        {"Соединение потеряно", "Нет связи с сервером — пробую снова"},
        {"Сервер сменён", "«A» не отвечает — переключил на «C»"},
    };
    EXPECT_EQ(alerts, expected) << "one notice each, none for the restart that failed while connecting";
}

// A (UDP, Germany) fails; from A the order is B (TCP, Germany), D (TCP elsewhere), C (UDP, Germany).
// Each switch ranks from the server that just failed, and after four tried servers E is never reached.
// Then the retries wait 30 s, 1, 2, 4 and eight times 5 min, each pass starting from the user's A.
TEST_F(Recovery, WhenEveryServerFailsItBacksOffAndFinallyGivesUp)
{
    script({"check " + kFail});
    loadWith(hy2(18443, kDe, "A") + "\n" + trojan(18444, kDe, "B") + "\n" + hy2(18445, kDe, "C") + "\n" +
             trojan(18446, kNl, "D") + "\n" + hy2(18447, kNl, "E"));
    ASSERT_EQ(list->servers.size(), 5u);
    EXPECT_EQ(letters(fallbackOrder(*server('A'), list->servers, {}, {server('E')->id()})), "BDC");

    run(app().connect());
    untilWaiting();
    EXPECT_EQ(started(), "AABCD");
    EXPECT_EQ(inside().triedIds().size(), 4u);
    EXPECT_EQ(app().notice(), countdown("30 с"));

    struct Wait
    {
        Millis delay;
        const char* next;  // the notice after the pass that this retry starts
    };
    const Wait waits[] = {{30s, "1 мин"},  {60s, "2 мин"},  {120s, "4 мин"}, {240s, "5 мин"},
                          {300s, "5 мин"}, {300s, "5 мин"}, {300s, "5 мин"}, {300s, "5 мин"},
                          {300s, "5 мин"}, {300s, "5 мин"}, {300s, "5 мин"}, {300s, nullptr}};
    QString expected = started();
    for (const auto& wait : waits) {
        clock.advance(wait.delay - 1s);
        pumpFor(30ms);
        ASSERT_EQ(started(), expected) << "no retry before its time";
        clock.advance(1s);
        untilWaiting();
        expected += "ABCD";
        ASSERT_EQ(started(), expected) << "each pass begins with the user's server";
        EXPECT_EQ(app().notice(), wait.next ? countdown(wait.next) : kGiveUp);
    }
    EXPECT_FALSE(inside().retryTimer() && inside().retryTimer()->isActive());
    clock.advance(1h);
    pumpFor(50ms);
    EXPECT_EQ(started(), expected) << "given up: nothing more happens";
    EXPECT_EQ(app().notice(), kGiveUp);
}

TEST_F(Recovery, WhenNoCandidateIsLeftItWaits)
{
    script({"check " + kFail});
    loadWith(kLinkA + "\n" + kLinkB + "\n" + kLinkC);
    inside().pings() = {{list->servers[1]->id(), -1}};  // B failed its last measurement
    run(app().connect());
    untilWaiting();
    EXPECT_EQ(started(), "AAC");
    EXPECT_EQ(app().notice(), countdown("30 с"));
}

TEST_F(Recovery, TheWaitCountsDownAndRetryNowStartsAtOnce)
{
    script({"check " + kFail});
    loadWith(kLinkA + "\n" + kLinkB);
    run(app().connect());
    untilWaiting();
    EXPECT_EQ(app().notice(), countdown("30 с"));
    clock.advance(1s);
    pumpFor(30ms);
    EXPECT_EQ(app().notice(), countdown("29 с"));

    const QString before = started();
    app().retryNow();
    ASSERT_TRUE(pumpUntil([&] { return started() != before; })) << "no wait for the rest of the 29 s";
    untilWaiting();
    EXPECT_EQ(started(), before + "AB") << "the pass begins with the user's server";
    EXPECT_EQ(app().notice(), countdown("1 мин"));
    clock.advance(1s);
    pumpFor(30ms);
    EXPECT_EQ(app().notice(), countdown("59 с"));
    inside().retryCount() = 2;  // the next wait is 2 min
    app().retryNow();
    untilWaiting();
    EXPECT_EQ(app().notice(), countdown("2 мин"));
    clock.advance(1s);
    pumpFor(30ms);
    EXPECT_EQ(app().notice(), countdown("1 мин 59 с"));
}

TEST_F(Recovery, AServerThatFailedLosesItsDelay)
{
    script({"check " + kFail});
    loadWith(kLinkA + "\n" + kLinkB);
    for (const auto& server : list->servers)
        inside().pings()[server->id()] = 40;
    run(app().connect());
    untilWaiting();
    for (const auto& server : list->servers)
        EXPECT_EQ(app().pings().count(server->id()), 0u) << server->name.toStdString() << " keeps a delay";
}

TEST_F(Recovery, TheButtonDuringAPendingRetryStopsAndResets)
{
    script({"check " + kFail});
    loadWith(kLinkA + "\n" + kLinkB + "\n" + kLinkC);
    run(app().connect());
    untilWaiting();
    const auto starts = hostRequests("start").size();
    const int seq = inside().connectSeq();
    run(app().toggle());
    settle();
    EXPECT_EQ(hostRequests("stop").size(), 1u);
    EXPECT_EQ(inside().connectSeq(), seq + 1);
    EXPECT_FALSE(inside().retryTimer());
    EXPECT_EQ(inside().retryCount(), 0);
    EXPECT_EQ(app().notice(), std::nullopt);
    EXPECT_EQ(app().state(), VpnState::disconnected);
    clock.advance(5min);
    pumpFor(50ms);
    EXPECT_EQ(hostRequests("start").size(), starts) << "the cancelled retry never runs";
}

struct OtherError
{
    const char* what;
    std::vector<std::string> script;
    int periods;  // health periods after connect until the error
    const char* error;
};
void PrintTo(const OtherError& error, std::ostream* out)
{
    *out << error.what;
}

class OtherErrors : public Recovery, public ::testing::WithParamInterface<OtherError>
{
};

TEST_P(OtherErrors, OnlyLostConnectionsStartARecovery)
{
    script(GetParam().script);
    loadWith(kLinkA + "\n" + kLinkB);
    run(app().connect());
    settle();
    for (int i = 0; i < GetParam().periods; ++i)
        period();
    ASSERT_TRUE(pumpUntil([&] { return app().state() == VpnState::error; }));
    const auto starts = hostRequests("start").size();
    clock.advance(10min);
    settle();
    EXPECT_EQ(app().error(), QString::fromUtf8(GetParam().error));
    EXPECT_EQ(app().state(), VpnState::error);
    EXPECT_FALSE(inside().coreRunning());
    EXPECT_EQ(inside().recoverySteps(), 0);
    EXPECT_FALSE(inside().retryTimer());
    EXPECT_EQ(hostRequests("start").size(), starts) << "no automatic action";

    run(app().toggle());  // the next press connects
    ASSERT_TRUE(pumpUntil([&] { return app().state() == VpnState::connected; }));
    EXPECT_EQ(started(), "AA");
}

INSTANTIATE_TEST_SUITE_P(
    Recovery, OtherErrors,
    ::testing::Values(
        OtherError{"HostEnds", {"check " + kOk, "check exit:1"}, 1, "Ядро VPN неожиданно остановилось"},
        OtherError{"StartRefused",
                   {R"(start reply:"ok":false,"error":"config: bad")", R"(start reply:"ok":true)"},
                   0,
                   "Не удалось запустить VPN: config: bad"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Recovery, AutoBestMeasuresFirstUnlessATunnelIsHeld)
{
    // The sweep after adding, then the one of connect: the second server asked answers fastest.
    script({R"(probe reply:"ok":true,"ms":10)", R"(probe reply:"ok":true,"ms":10)",
            R"(probe reply:"ok":true,"ms":10)", R"(probe reply:"ok":true,"ms":90)",
            R"(probe reply:"ok":true,"ms":30)", R"(probe reply:"ok":true,"ms":60)"});
    loadWith(kLinkA + "\n" + kLinkB + "\n" + kLinkC);
    inside().advanced().autoBest = true;
    run(app().connect());
    settle();
    const auto probes = hostRequests("probe");
    ASSERT_EQ(probes.size(), 6u);
    const ServerPtr fastest = dialledBy(probes[4], list->servers);
    ASSERT_TRUE(fastest);
    EXPECT_EQ(app().selected(), fastest);
    EXPECT_TRUE(storedState().contains(R"("selected":")" + fastest->id()));
    EXPECT_EQ(started(), fastest->name.right(1));
    ASSERT_EQ(app().state(), VpnState::connected);

    run(app().connect());  // a reconnect keeps the choice and measures nothing
    settle();
    EXPECT_EQ(hostRequests("probe").size(), 6u);
    EXPECT_EQ(started(), fastest->name.right(1).repeated(2));
}

TEST_F(Recovery, ConnectOnAnEvictedSubscriptionFetchesItFirst)
{
    loadWith(kLinkA + "\n" + kLinkB);
    const QByteArray refused = "x-hwid-max-devices-reached";
    serve = [&](const HttpExchange&) { return HttpReply{200, {{refused, "true"}}, {}}; };
    run(app().refreshAll(true));
    ASSERT_TRUE(inside().evicted().count(*list->url));

    auto fetches = service->exchanges().size();
    EXPECT_EQ(failureOf(app().connect()), DeviceLimit::text());
    ASSERT_EQ(service->exchanges().size(), fetches + 1);
    EXPECT_EQ(service->exchanges().back().header("x-tovra-intent"), "") << "a foreground fetch";
    EXPECT_TRUE(hostRequests("start").empty()) << "still refused: nothing starts";

    serve = [&](const HttpExchange&) { return HttpReply{200, {}, body}; };
    fetches = service->exchanges().size();
    run(app().connect());
    settle();
    EXPECT_EQ(service->exchanges().size(), fetches + 1);
    EXPECT_FALSE(inside().evicted().count(*list->url));
    EXPECT_EQ(started(), "A");
    EXPECT_EQ(app().state(), VpnState::connected);
}

TEST_F(Recovery, ChoosingAnotherServerWhileConnectedReconnectsAndResetsTheRecovery)
{
    loadWith(kLinkA + "\n" + kLinkB);
    run(app().connect());
    settle();
    ASSERT_EQ(app().state(), VpnState::connected);
    inside().recoverySteps() = 2;
    inside().triedIds() = {list->servers[0]->id()};
    inside().retryCount() = 5;
    inside()._scheduleRetry(inside().connectSeq());
    const int seq = inside().connectSeq();

    run(app().select(list->servers[1]));
    settle();
    EXPECT_GT(inside().connectSeq(), seq);
    EXPECT_EQ(inside().recoverySteps(), 0);
    EXPECT_TRUE(inside().triedIds().empty());
    EXPECT_EQ(inside().retryCount(), 0);
    EXPECT_FALSE(inside().retryTimer());
    EXPECT_EQ(app().notice(), std::nullopt);
    EXPECT_EQ(inside().preferred(), list->servers[1]);
    EXPECT_EQ(app().state(), VpnState::connected);
    for (int i = 0; i < 16; ++i)  // past the retry's 5 min, with every health check answered
        period();
    EXPECT_EQ(started(), "AB") << "the retry armed before the choice never runs";
}

TEST_F(Recovery, ConnectWithoutServersFailsClearly)
{
    run(app().load());
    EXPECT_EQ(failureOf(app().connect()), QString::fromUtf8("Сначала добавьте подписку"));
}
