// Connecting and keeping the connection alive, over the scripted stand-in host in virtual time.

#include <gtest/gtest.h>

#include "tests/state/state_harness.h"

using namespace std::chrono_literals;
using namespace tovra;
using namespace tovra::test;

namespace {

const std::string kOk = R"(reply:"ok":true,"ms":5)";
const std::string kFail = R"(reply:"ok":false,"ms":-1)";

class Recovery : public StateHarness
{
protected:
    // A pasted list A (flag DE), B, C; C measured faster than B.
    void loadWithServers()
    {
        run(app().load());
        list = run(app().add(QString::fromUtf8(kLinkA + "\n" + kLinkB + "\n" + kLinkC)));
        settle();
        app().pings = {{list->servers[1]->id(), 80}, {list->servers[2]->id(), 50}};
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

    QString name(int i) const { return list->servers[i]->name; }

    std::shared_ptr<Subscription> list;
};

}  // namespace

TEST_F(Recovery, RestartsTheSameServerThenSwitchesToTheBestOtherOne)
{
    // check 1 connects; ticks 2-4 fail (error at the third); the restart's two checks fail; the switch connects.
    script({"check " + kOk, "check " + kFail, "check " + kFail, "check " + kFail, "check " + kFail, "check " + kFail,
            "check " + kOk});
    loadWithServers();
    run(app().connect());
    settle();
    ASSERT_EQ(app().state, VpnState::connected);
    ASSERT_EQ(app().selected()->name, name(0));

    period();
    period();
    period();  // third failed tick: error; the same server restarts, fails its two checks, then C takes over
    for (int i = 0; i < 4; ++i)
        settle();
    const auto starts = hostRequests("start");
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[1]["config"], starts[0]["config"]) << "first the same server again";
    EXPECT_NE(starts[2]["config"].get<std::string>().find("18445"), std::string::npos) << "then C";
    EXPECT_EQ(app().selected(), list->servers[2]) << "C is faster than B";
    EXPECT_EQ(app().notice, QString::fromUtf8("«A» не отвечает — переключил на «C»"));
    EXPECT_TRUE(storedState().contains(R"("selected":")" + list->servers[2]->id()));
    EXPECT_EQ(app().state, VpnState::connected);
    EXPECT_EQ(app().recoverySteps, 0) << "connected resets the recovery";
    EXPECT_EQ(app().notice, QString::fromUtf8("«A» не отвечает — переключил на «C»")) << "the notice stays";
}

TEST_F(Recovery, WhenEveryServerFailsItBacksOffAndFinallyGivesUp)
{
    script({"check " + kFail});
    loadWithServers();
    app().pings.clear();
    run(app().connect());  // A: both checks fail → restart A → switch B/C → ... until no candidate
    for (int i = 0; i < 6; ++i)
        settle();
    ASSERT_TRUE(app().retryTimer) << "all three servers tried";
    EXPECT_EQ(app().notice, QString::fromUtf8("Нет связи с серверами. Попробую снова через 30 с"));

    const char* expected[] = {"1 мин", "2 мин", "4 мин", "5 мин", "5 мин", "5 мин", "5 мин",
                              "5 мин", "5 мин", "5 мин", "5 мин"};
    const Millis delays[] = {30s, 60s, 120s, 240s, 300s, 300s, 300s, 300s, 300s, 300s, 300s, 300s};
    for (int retry = 0; retry < 12; ++retry) {
        clock.advance(delays[retry]);
        for (int i = 0; i < 6; ++i)
            settle();
        if (retry < 11) {
            EXPECT_EQ(app().notice, QString::fromUtf8("Нет связи с серверами. Попробую снова через ") +
                                        QString::fromUtf8(expected[retry]))
                << "retry " << retry;
        }
    }
    EXPECT_EQ(app().notice, QString::fromUtf8("Нет связи ни с одним сервером. Проверьте интернет и нажмите кнопку"));
    EXPECT_FALSE(app().retryTimer);
    int startsOfA = 0;
    for (const auto& start : hostRequests("start"))
        startsOfA += start["config"].get<std::string>().find("18443") != std::string::npos;
    EXPECT_EQ(startsOfA, 2 + 12) << "the first start, its restart, and each retry begin with the user's server";
}

TEST_F(Recovery, TheButtonDuringAPendingRetryStopsAndResets)
{
    script({"check " + kFail});
    loadWithServers();
    run(app().connect());
    for (int i = 0; i < 6; ++i)
        settle();
    ASSERT_TRUE(app().retryTimer);
    const int seq = app().connectSeq;
    run(app().toggle());
    settle();
    EXPECT_EQ(app().connectSeq, seq + 1);
    EXPECT_FALSE(app().retryTimer);
    EXPECT_EQ(app().retryCount, 0);
    EXPECT_EQ(app().notice, std::nullopt);
    EXPECT_EQ(app().state, VpnState::disconnected);
}

TEST_F(Recovery, OnlyLostConnectionsStartARecovery)
{
    loadWithServers();
    run(app().connect());
    settle();
    const auto before = hostRequests("start").size();
    for (const char* text : {"Ядро VPN неожиданно остановилось", "Не удалось запустить VPN: config: bad"}) {
        app()._onState({QString::fromUtf8(text), false, VpnState::error});
        settle();
        EXPECT_EQ(app().state, VpnState::error);
        EXPECT_EQ(app().error, QString::fromUtf8(text));
        EXPECT_EQ(app().recoverySteps, 0);
    }
    EXPECT_EQ(hostRequests("start").size(), before);
}

TEST_F(Recovery, ConnectWithoutServersFailsClearly)
{
    run(app().load());
    EXPECT_EQ(failureOf(app().connect()), QString::fromUtf8("Сначала добавьте подписку"));
}
