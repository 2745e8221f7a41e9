// Latency sweeps over the scripted stand-in host: probes, plain tests, and their reasons. Names are
// answered by the harness's own resolver, so nothing here asks a DNS server.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>

#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QTcpServer>
#include <QUdpSocket>

#include "tests/state/state_harness.h"

using namespace std::chrono_literals;
using namespace tovra;
using namespace tovra::test;

namespace {

const std::string kProbeFails = R"(probe reply:"ok":false,"ms":-1)";

class Latency : public StateHarness
{
protected:
    // n servers "p<i>" whose ports accept nothing; adding them starts a sweep.
    void addServers(int n)
    {
        run(app().load());
        QString body;
        const int closed = freePort();
        for (int i = 0; i < n; ++i)
            body += QStringLiteral("trojan://p%1@127.0.0.1:%2#S%1\n").arg(i).arg(closed);
        list = run(app().add(body));
    }

    void settleSweep(Millis step = 500ms)
    {
        for (int i = 0; i < 400 && app().pinging(); ++i) {
            pumpFor(20ms);
            clock.advance(step);
        }
        ASSERT_FALSE(app().pinging());
    }

    std::shared_ptr<Subscription> list;
};

struct SweepSize
{
    int servers;
    std::size_t workers;
    bool remeasure;  // a failed server is measured once more after 3 s
};
void PrintTo(const SweepSize& size, std::ostream* out)
{
    *out << size.servers << " servers";
}

class SweepSizes : public Latency, public ::testing::WithParamInterface<SweepSize>
{
protected:
    // Which servers (by the index in their password) the probes from the `from`-th on went to, sorted.
    std::vector<int> probed(std::size_t from = 0) const
    {
        static const QRegularExpression password(QStringLiteral("\"password\":\\s*\"p(\\d+)\""));
        std::vector<int> out;
        const auto probes = hostRequests("probe");
        for (std::size_t i = from; i < probes.size(); ++i)
            out.push_back(password.match(QString::fromStdString(probes[i]["config"].get<std::string>()))
                              .captured(1)
                              .toInt());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::vector<int> range(int first, std::size_t count)
    {
        std::vector<int> out(count);
        std::iota(out.begin(), out.end(), first);
        return out;
    }
};

}  // namespace

TEST_P(SweepSizes, WorkersAndRemeasuringFollowTheSizeOfTheList)
{
    const auto [n, workers, remeasure] = GetParam();
    // Probes wait in the host until the test lets them answer (each barrier does); all fail.
    script({R"(probe hold:"ok":false,"ms":-1)", R"(version release | reply:"ok":true,"result":"test")"});
    addServers(n);
    ASSERT_TRUE(waitForRequests("probe", workers));
    pumpFor(50ms);
    EXPECT_EQ(probed(), range(0, workers)) << "one probe per worker at a time";

    barrier();  // the first answers; the plain tests fail too (closed port)
    pumpFor(50ms);
    if (remeasure) {
        EXPECT_EQ(probed().size(), workers) << "a pause before measuring again";
        clock.advance(2999ms);
        pumpFor(50ms);
        EXPECT_EQ(probed().size(), workers);
        clock.advance(1ms);
        ASSERT_TRUE(waitForRequests("probe", 2 * workers));
        EXPECT_EQ(probed(workers), range(0, workers)) << "the same servers again";
    } else {
        ASSERT_TRUE(waitForRequests("probe", 2 * workers));
        EXPECT_EQ(probed(workers), range(int(workers), workers)) << "straight on to the next servers";
    }

    for (int i = 0; i < 100 && app().pinging(); ++i) {
        barrier();
        pumpFor(10ms);
        clock.advance(3s);
    }
    ASSERT_FALSE(app().pinging());
    std::vector<int> expected;
    for (int i = 0; i < n; ++i)
        for (int times = 0; times < (remeasure ? 2 : 1); ++times)
            expected.push_back(i);
    EXPECT_EQ(probed(), expected);
    for (const auto& s : list->servers) {
        EXPECT_EQ(app().pings().at(s->id()), -1);
        EXPECT_EQ(inside().pingErrors().at(s->id()), QString::fromUtf8("сайт через сервер не открылся"));
    }
}

INSTANTIATE_TEST_SUITE_P(Latency, SweepSizes,
                         ::testing::Values(SweepSize{30, 4, true}, SweepSize{31, 8, false}),
                         [](const auto& info) { return std::to_string(info.param.servers) + "Servers"; });

// The plain test behind a failed probe: its delay is kept, and the reason says what was seen.
// Virtual time moves in steps of 40 ms, so a delay is exact to within one step.
TEST_F(Latency, AFailedProbeFallsBackToThePlainTestAndSaysWhy)
{
    QTcpServer open;
    ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
    resolver.names = {{QStringLiteral("slow.test"), {QHostAddress(QHostAddress::LocalHost)}}};
    resolver.delay = 40ms;  // every name answers after 40 ms
    const auto port = QString::number(open.serverPort());
    const QString kcp = QString::fromUtf8(
        "vmess://" +
        QByteArray(
            R"({"v":"2","ps":"K","add":"127.0.0.1","port":"1","id":"27848739-7e62-4138-9fd3-098a63964b6b","net":"kcp"})")
            .toBase64());
    struct Case
    {
        const char* what;
        QString link;
        std::optional<int> ping;  // none: no entry
        const char* reason;       // %1 stands for the stored delay
        std::size_t probes;
        const char* token;  // what only this server's probe configuration holds
    } const cases[] = {
        {"a name that answers in 40 ms, a port that accepts", "trojan://p-slow@slow.test:" + port + "#Slow",
         40, "проверка через сервер не прошла (127.0.0.1), обычный пинг %1 мс", 1, "p-slow"},
        {"an address whose port accepts", "trojan://p-open@127.0.0.1:" + port + "#Open", 0,
         "проверка через сервер не прошла, обычный пинг %1 мс", 1, "p-open"},
        {"a name that does not resolve", "trojan://p-nowhere@nowhere.invalid:" + port + "#Nowhere", -1,
         "сайт через сервер не открылся, адрес nowhere.invalid не найден", 2, "p-nowhere"},
        {"kcp: no plain test exists", kcp, std::nullopt, "сайт через сервер не открылся", 1, "27848739"},
    };
    QStringList links;
    for (const auto& c : cases)
        links << c.link;
    script({kProbeFails});
    run(app().load());
    list = run(app().add(links.join(QLatin1Char('\n'))));
    settleSweep(40ms);
    ASSERT_EQ(list->servers.size(), std::size(cases));
    EXPECT_TRUE(resolver.asked.contains(QStringLiteral("nowhere.invalid")))
        << "looked up by the app's resolver";
    const auto probes = hostRequests("probe");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& server = *list->servers[i];
        SCOPED_TRACE(c.what);
        const auto ping = app().pings().find(server.id());
        if (!c.ping) {
            EXPECT_EQ(ping, app().pings().end());
        } else {
            ASSERT_NE(ping, app().pings().end());
            EXPECT_GE(ping->second, *c.ping);
            EXPECT_LT(ping->second, *c.ping + 40) << "within one step of the test's clock";
        }
        const int stored = ping == app().pings().end() ? 0 : ping->second;
        EXPECT_EQ(inside().pingErrors()[server.id()], QString::fromUtf8(c.reason).arg(stored));
        const auto mine = std::count_if(probes.begin(), probes.end(), [&](const Json& probe) {
            return QString::fromStdString(probe["config"].get<std::string>())
                .contains(QLatin1String(c.token));
        });
        EXPECT_EQ(std::size_t(mine), c.probes) << "only a server that gave -1 is measured again";
    }
}

TEST_F(Latency, AHysteriaServerSilentOnItsPortIsPingedOnAnotherPortOfItsList)
{
    QUdpSocket silent, answering;
    ASSERT_TRUE(silent.bind(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(answering.bind(QHostAddress::LocalHost, 0));
    QList<qsizetype> toSilent, toAnswering;
    QObject::connect(&silent, &QUdpSocket::readyRead, [&] {
        while (silent.hasPendingDatagrams())
            toSilent << silent.receiveDatagram().data().size();
    });
    QObject::connect(&answering, &QUdpSocket::readyRead, [&] {
        while (answering.hasPendingDatagrams()) {
            const auto d = answering.receiveDatagram();
            toAnswering << d.data().size();
            answering.writeDatagram(d.makeReply("vn"));
        }
    });
    script({kProbeFails});
    run(app().load());
    list = run(
        app().add(QStringLiteral("hy2://pw@127.0.0.1:%1?mport=%1,%2&obfs=salamander&obfs-password=s&sni=x#H")
                      .arg(silent.localPort())
                      .arg(answering.localPort())));
    settleSweep(100ms);
    EXPECT_EQ(toSilent, (QList<qsizetype>{1208, 1208, 1208}))
        << "three obfuscated attempts on the link's port";
    EXPECT_EQ(toAnswering, (QList<qsizetype>{1208})) << "then the other port of its list";
    const auto& id = list->servers[0]->id();
    ASSERT_TRUE(app().pings().count(id));
    EXPECT_GE(app().pings().at(id), 0);
    EXPECT_LT(app().pings().at(id), 200);
    EXPECT_EQ(
        inside().pingErrors()[id],
        QString::fromUtf8("проверка через сервер не прошла, обычный пинг %1 мс").arg(app().pings().at(id)));
}

TEST_F(Latency, ASweepThatCannotStartTheHostStillLetsTheNextOneRun)
{
    const auto later = dir / "core-later";
    useHost(QString::fromStdString(later.string()));  // no host program there yet
    run(app().load());
    list = run(app().add(QString::fromUtf8(kLinkB)));
    ASSERT_TRUE(pumpUntil([&] { return app().backgroundTasks() == 0; }));
    EXPECT_FALSE(app().pinging()) << "the sweep that adding started has failed";
    EXPECT_TRUE(failureOf(app().pingAll()).startsWith(QString::fromUtf8("Не удалось запустить ядро VPN: ")));
    EXPECT_FALSE(app().pinging());

    std::filesystem::create_symlink(TOVRA_FAKE_VPNHOST, later);
    run(app().pingAll());
    EXPECT_EQ(hostRequests("probe").size(), 1u);
    EXPECT_EQ(app().pings().at(list->servers[0]->id()), 0);
}

TEST_F(Latency, AGoodProbeIsStoredAndClearsTheReason)
{
    script({R"(probe reply:"ok":true,"ms":42)"});
    run(app().load());
    const auto sub = run(app().add(QString::fromUtf8(kLinkB)));
    settleSweep();
    EXPECT_EQ(app().pings().at(sub->servers[0]->id()), 42);
    EXPECT_FALSE(inside().pingErrors().count(sub->servers[0]->id()));
    EXPECT_EQ(run(app().tunnelDelay()), std::nullopt) << "no tunnel";
}
