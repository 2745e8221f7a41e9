#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>

#include "app/model/report.h"
#include "tests/state/state_harness.h"

using namespace tovra;
using namespace tovra::test;

namespace {

class State : public StateHarness
{
protected:
    void load() { run(app().load()); }
};

}  // namespace

TEST_F(State, FirstStartMakesADeviceIdAndWritesNoStateUntilAChange)
{
    load();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                    .match(inside().hwid())
                    .hasMatch())
        << inside().hwid().toStdString();
    EXPECT_EQ(settings().value("hwid").toString(), inside().hwid());
    EXPECT_FALSE(settings().contains("state"));
    EXPECT_EQ(app().theme(), "dark");
    EXPECT_TRUE(service->exchanges().empty());

    run(app().setTheme("light"));
    EXPECT_EQ(
        storedState(),
        R"({"subs":[],"selected":null,"selectedName":null,"split":{"appsMode":"off","apps":[],"netMode":"off",)"
        R"("rules":[],"proxyRules":[],"bypassLan":true,"builtin":true,"toggles":{}},"autoConnect":false,)"
        R"("theme":"light","advanced":{"autoBest":false,"dns":[],"domainStrategy":"AsIs","fragment":true,)"
        R"("fragmentLength":"10-20","mux":false},"devMenu":false,"skipUpdate":0,"showFps":false})");
}

TEST_F(State, ReloadKeepsTheRecordAndDefaultsMissingMembers)
{
    settings().setValue("hwid", "fixed-id");
    settings().setValue(
        "state",
        R"({"subs":[{"url":null,"name":"Mine","servers":[")" + QString::fromUtf8(kLinkA) +
            R"(","not a link"]}],"selected":"nope","selectedName":"B","theme":null,"devMenu":true})");
    load();
    EXPECT_EQ(inside().hwid(), "fixed-id");
    ASSERT_EQ(app().subs().size(), 1u);
    EXPECT_EQ(app().subs()[0]->servers.size(), 1u);
    EXPECT_EQ(app().theme(), "dark");
    EXPECT_TRUE(app().devMenu());
    EXPECT_EQ(app().split(), SplitSettings{});
    EXPECT_EQ(app().selected()->name, QString::fromUtf8("🇩🇪 A"))
        << "neither id nor name matches: the first server";
    EXPECT_EQ(inside().selectedId(), QString("nope")) << "kept until the next choice";
    EXPECT_EQ(inside().loadProblem(), std::nullopt);
}

TEST_F(State, AnUnreadableRecordIsKeptAsideAndWhatCanBeReadIsUsed)
{
    const QString broken =
        R"({"subs":[{"url":"https://x/s","name":"Good"},{"name":5}],"theme":"light","autoConnect":"yes"})";
    settings().setValue("state", broken);
    load();
    ASSERT_EQ(app().subs().size(), 2u);
    EXPECT_EQ(app().subs()[0]->name, "Good");
    EXPECT_EQ(app().subs()[1]->name, QString::fromUtf8("Подписка")) << "a wrong name costs only the name";
    EXPECT_EQ(app().theme(), "light");
    EXPECT_FALSE(app().autoConnect());
    EXPECT_EQ(settings().value("stateUnreadable").toString(), broken);
    ASSERT_TRUE(inside().loadProblem());
    EXPECT_TRUE(inside().loadProblem()->contains("autoConnect"));
}

TEST_F(State, ARecordNestedBeyondTheLimitIsKeptAsideWithItsReason)
{
    const QString deep =
        R"({"theme":"light","subs":[{"name":)" + QString(80000, '[') + QString(80000, ']') + "}]}";
    settings().setValue("state", deep);
    load();
    EXPECT_TRUE(app().subs().empty());
    EXPECT_EQ(settings().value("stateUnreadable").toString(), deep);
    ASSERT_TRUE(inside().loadProblem());
    EXPECT_TRUE(inside().loadProblem()->contains("JSON nested deeper than 100 levels"))
        << inside().loadProblem()->toStdString();
}

TEST_F(State, AWrongFieldKeepsItsDefaultAndNothingElseOfTheRecordIsLost)
{
    const QString damaged =
        R"({"subs":[{"url":"https://x/s","name":5,"servers":[")" + QString::fromUtf8(kLinkA) +
        R"(",7],"upload":1e400,"total":18446744073709551615,"download":3,"updateHours":"2"}],)"
        R"("split":{"bypassLan":"no","rules":["a.example"]},"skipUpdate":1e999,"theme":"light"})";
    settings().setValue("state", damaged);
    load();
    ASSERT_EQ(app().subs().size(), 1u);
    const Subscription& sub = *app().subs()[0];
    EXPECT_EQ(sub.url, QString("https://x/s"));
    EXPECT_EQ(sub.name, QString::fromUtf8("Подписка"));
    EXPECT_EQ(sub.servers.size(), 1u);
    EXPECT_EQ(sub.upload, 0) << "a number no reader can hold is missing";
    EXPECT_EQ(sub.total, 0);
    EXPECT_EQ(sub.download, 3);
    EXPECT_EQ(sub.updateHours, 1);
    EXPECT_EQ(app().split().rules, QStringList{"a.example"});
    EXPECT_TRUE(app().split().bypassLan);
    EXPECT_EQ(app().theme(), "light");
    ASSERT_TRUE(inside().loadProblem());
    for (const char* fault :
         {"subs: name", "subs: servers", "subs: total", "subs: updateHours", "split: bypassLan"})
        EXPECT_TRUE(inside().loadProblem()->contains(fault))
            << fault << " in " << inside().loadProblem()->toStdString();
    EXPECT_TRUE(recentErrors().join("\n").contains(*inside().loadProblem())) << "shown by the report screen";
}

TEST_F(State, TheFirstUnreadableTextStaysAsideThroughLaterFaultyLoads)
{
    settings().setValue("stateUnreadable", "the first damaged text");
    settings().setValue("state", R"({"theme":7})");
    load();
    EXPECT_EQ(settings().value("stateUnreadable").toString(), "the first damaged text");
}

TEST_F(State, ACleanLoadDropsTheAsideCopy)
{
    settings().setValue("stateUnreadable", "the first damaged text");
    settings().setValue("state", R"({"theme":"light"})");
    load();
    EXPECT_FALSE(settings().contains("stateUnreadable"));
}

TEST_F(State, RemovingTheChosenServersSubscriptionMovesTheChoice)
{
    load();
    auto a = run(app().add(QString::fromUtf8(kLinkA)));
    auto b = run(app().add(QString::fromUtf8(kLinkB)));
    EXPECT_EQ(app().selected(), a->servers[0]);
    run(app().remove(a.get()));
    EXPECT_EQ(app().selected(), b->servers[0]);
    EXPECT_TRUE(storedState().contains(R"("selected":")" + b->servers[0]->id()));
    run(app().remove(b.get()));
    EXPECT_TRUE(storedState().contains(R"("selected":null,"selectedName":null)"));
}

TEST_F(State, RoutingFollowsTheChosenServersSubscriptionElseTheBuiltinProfile)
{
    QDir().mkpath(env.assetsDir);
    writeFile(env.assetsDir.toStdString() + "/routing_ru.json", R"({"version":7,"rules":[]})");
    load();
    EXPECT_EQ(app().routing()->version, 7) << "no server chosen";
    auto pasted = run(app().add(QString::fromUtf8(kLinkA)));
    EXPECT_EQ(app().routing()->version, 7);
    pasted->routing = RoutingProfile{9, {}};
    EXPECT_EQ(app().routing()->version, 9);
}
