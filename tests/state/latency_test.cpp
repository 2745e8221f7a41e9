// Latency sweeps over the scripted stand-in host: probes, plain tests, and their reasons.

#include <gtest/gtest.h>

#include <QTcpServer>

#include "tests/state/state_harness.h"

using namespace std::chrono_literals;
using namespace tovra;
using namespace tovra::test;

namespace {

class Latency : public StateHarness
{
protected:
    // n servers whose ports accept nothing.
    void addServers(int n)
    {
        run(app().load());
        QString body;
        const int closed = freePort();
        for (int i = 0; i < n; ++i)
            body += QStringLiteral("trojan://p%1@127.0.0.1:%2#S%1\n").arg(i).arg(closed);
        list = run(app().add(body));
        settleSweep();
    }

    void settleSweep()
    {
        for (int i = 0; i < 200 && app().pinging; ++i) {
            pumpFor(20ms);
            clock.advance(500ms);
        }
        ASSERT_FALSE(app().pinging);
    }

    std::shared_ptr<Subscription> list;
};

}  // namespace

TEST_F(Latency, SmallSweepsRemeasureFailuresAndLargeOnesDoNot)
{
    for (const int n : {30, 31}) {
        script({R"(probe reply:"ok":false,"ms":-1)"});
        const auto before = hostRequests("probe").size();
        addServers(n);
        const auto probes = hostRequests("probe").size() - before;
        EXPECT_EQ(probes, std::size_t(n <= 30 ? 2 * n : n)) << n << " servers";
        for (const auto& s : list->servers) {
            EXPECT_EQ(app().pings.at(s->id()), -1);
            EXPECT_EQ(app().pingErrors.at(s->id()), QString::fromUtf8("сайт через сервер не открылся"));
        }
        run(app().remove(list.get()));
    }
}

TEST_F(Latency, AFailedProbeFallsBackToThePlainConnectAndSaysWhy)
{
    QTcpServer open;
    ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
    script({R"(probe reply:"ok":false,"ms":-1)"});
    run(app().load());
    const auto sub = run(app().add(QStringLiteral("trojan://p@127.0.0.1:%1#Open").arg(open.serverPort())));
    settleSweep();
    const auto& s = sub->servers[0];
    ASSERT_TRUE(app().pings.count(s->id()));
    EXPECT_GE(app().pings.at(s->id()), 0);
    EXPECT_TRUE(app().pingErrors.at(s->id()).startsWith(QString::fromUtf8("проверка через сервер не прошла, обычный пинг ")))
        << app().pingErrors.at(s->id()).toStdString();
}

TEST_F(Latency, AGoodProbeIsStoredAndClearsTheReason)
{
    script({R"(probe reply:"ok":true,"ms":42)"});
    run(app().load());
    const auto sub = run(app().add(QString::fromUtf8(kLinkB)));
    settleSweep();
    EXPECT_EQ(app().pings.at(sub->servers[0]->id()), 42);
    EXPECT_FALSE(app().pingErrors.count(sub->servers[0]->id()));
    EXPECT_EQ(run(app().tunnelDelay()), std::nullopt) << "no tunnel";
}

TEST_F(Latency, AKcpServerWithAFailedProbeGetsNoEntry)
{
    script({R"(probe reply:"ok":false,"ms":-1)"});
    run(app().load());
    const auto sub = run(app().add(QString::fromUtf8(
        "vmess://" + QByteArray(R"({"v":"2","ps":"K","add":"127.0.0.1","port":"1","id":"27848739-7e62-4138-9fd3-098a63964b6b","net":"kcp"})").toBase64())));
    settleSweep();
    ASSERT_EQ(sub->servers.size(), 1u);
    EXPECT_TRUE(sub->servers[0]->isUdp());
    EXPECT_FALSE(app().pings.count(sub->servers[0]->id()));
}
