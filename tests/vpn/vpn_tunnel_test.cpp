// Tunnel control over the scripted stand-in host, in virtual time: every move of the connection
// state, the generation races, the health ticks, and the requests that go through the host.

#include "tests/vpn/vpn_harness.h"

#include <QTcpServer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace tovra::test {
namespace {

const QString kNoLink = QStringLiteral("Нет связи с сервером — пробую снова");

class Tunnel : public VpnHarness
{
protected:
    TunnelParams params(QStringList apps = {}, QString mode = QStringLiteral("off"))
    {
        return {std::move(apps), std::move(mode), Json::parse(tunConfig()), QStringLiteral("Server A")};
    }

    // Starts a tunnel whose first check passes and waits until it is connected.
    void connect()
    {
        EXPECT_TRUE(started(vpn().start(params())).wait());
        ASSERT_EQ(vpn().current(), record(VpnState::connected, true));
    }

    // Lets one health tick run to its end.
    void tick()
    {
        const auto before = hostRequests("check").size();
        clock.advance(Vpn::kHealthPeriod);
        ASSERT_TRUE(waitForRequests("check", before + 1));
        barrier();
    }

    Json sentConfig(std::size_t index = 0)
    {
        return Json::parse(hostRequests("start").at(index)["config"].get<std::string>());
    }

    std::vector<VpnStateRecord> since(std::size_t first)
    {
        return {records().begin() + long(first), records().end()};
    }
};

TEST_F(Tunnel, StartWhoseFirstCheckPassesGoesThroughConnectingToConnected)
{
    EXPECT_TRUE(started(vpn().start(params())).wait());
    EXPECT_EQ(records(),
              (std::vector{record(VpnState::disconnected, false), record(VpnState::connecting, false),
                           record(VpnState::connecting, true), record(VpnState::connected, true)}));
    EXPECT_EQ(hostRequests("check").size(), 1u);
    EXPECT_EQ(hostRequests("check")[0]["timeout"], 8000);
    EXPECT_FALSE(hostRequests("start")[0].contains("timeout"));
    EXPECT_TRUE(appLog().contains(QStringLiteral("start: ok=true ")));
    EXPECT_TRUE(appLog().contains(QStringLiteral("state connected running=true ")));
}

TEST_F(Tunnel, SecondCheckRightAfterAFailedFirstCanStillConnect)
{
    script({R"(check reply:"ok":false,"ms":-1)", R"(check reply:"ok":true,"ms":30)"});
    started(vpn().start(params())).wait();
    EXPECT_EQ(vpn().current(), record(VpnState::connected, true));
    EXPECT_EQ(hostRequests("check").size(), 2u);
}

TEST_F(Tunnel, BothFirstChecksFailingIsAnErrorWithTheTunnelUpAndNoHealthTimer)
{
    script({R"(check reply:"ok":false,"ms":-1)"});
    started(vpn().start(params())).wait();
    EXPECT_EQ(vpn().current(), record(VpnState::error, true, kNoLink));
    clock.advance(60s);
    barrier();
    EXPECT_EQ(hostRequests("check").size(), 2u);
}

struct StartFailure
{
    const char* name;
    std::string action;
    bool advance;  // the reply never comes: let the call limit run out
    QString shown;
};

class StartFailures : public Tunnel, public ::testing::WithParamInterface<StartFailure>
{
};

TEST_P(StartFailures, EndInTheErrorStateWithoutATunnel)
{
    script({"start " + GetParam().action});
    auto start = started(vpn().start(params()));
    ASSERT_TRUE(waitForRequests("start", 1));
    if (GetParam().advance) {
        pumpFor(50ms);
        clock.advance(Vpn::kCallLimit);
    }
    EXPECT_TRUE(start.wait());
    const QString error = QStringLiteral("Не удалось запустить VPN: ") + GetParam().shown;
    EXPECT_EQ(records(),
              (std::vector{record(VpnState::disconnected, false), record(VpnState::connecting, false),
                           record(VpnState::error, false, error)}));
    EXPECT_TRUE(appLog().contains(QStringLiteral("start: ok=false ") + GetParam().shown));
    EXPECT_TRUE(hostRequests("check").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Tunnel, StartFailures,
    ::testing::Values(StartFailure{"Refused", R"(reply:"ok":false,"error":"config: outbounds[0]: bad")",
                                   false, QStringLiteral("config: outbounds[0]: bad")},
                      StartFailure{"NoAnswer", "drop", true, QStringLiteral("нет ответа от ядра")},
                      StartFailure{"HostGone", "exit:2", false, QStringLiteral("ядро остановилось")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tunnel, HostThatCannotMakeTheAdapterFailsTheStartWithoutAskingIt)
{
    setup->blocker = QStringLiteral("у ядра нет права CAP_NET_ADMIN");
    EXPECT_TRUE(started(vpn().start(params())).wait());
    EXPECT_EQ(vpn().current(),
              record(VpnState::error, false,
                     QStringLiteral("Не удалось запустить VPN: у ядра нет права CAP_NET_ADMIN")));
    EXPECT_TRUE(hostRequests("start").empty());
}

TEST_F(Tunnel, BrokenConfigurationIsRaisedAndLeavesTheStateConnecting)
{
    auto start = started(vpn().start({{}, QStringLiteral("off"), Json::array({1}), QStringLiteral("A")}));
    EXPECT_THROW(start.wait(), JsonFormatError);
    EXPECT_EQ(vpn().current(), record(VpnState::connecting, false));
}

TEST_F(Tunnel, ThirdFailedTickInARowIsAnErrorAndAPassingTickConnectsAgain)
{
    script({R"(check reply:"ok":true)", R"(check reply:"ok":false,"ms":-1)",
            R"(check reply:"ok":false,"ms":-1)", R"(check reply:"ok":false,"ms":-1)",
            R"(check reply:"ok":false,"ms":-1)", R"(check reply:"ok":true,"ms":9)"});
    connect();
    const auto mark = records().size();
    tick();
    tick();
    EXPECT_EQ(since(mark), std::vector<VpnStateRecord>{});
    tick();
    EXPECT_EQ(since(mark), std::vector{record(VpnState::error, true, kNoLink)});
    tick();
    EXPECT_EQ(since(mark), std::vector{record(VpnState::error, true, kNoLink)});
    tick();
    EXPECT_EQ(since(mark),
              (std::vector{record(VpnState::error, true, kNoLink), record(VpnState::connected, true)}));
}

TEST_F(Tunnel, TicksRunEveryTwentySeconds)
{
    connect();
    clock.advance(19999ms);
    barrier();
    EXPECT_EQ(hostRequests("check").size(), 1u);
    tick();
    tick();
    EXPECT_EQ(hostRequests("check").size(), 3u);
}

TEST_F(Tunnel, StopEndsDisconnectedAndStopsTheTicks)
{
    connect();
    started(vpn().stop()).wait();
    EXPECT_EQ(records().back(), record(VpnState::disconnected, false));
    EXPECT_EQ(hostRequests("stop").size(), 1u);
    clock.advance(60s);
    barrier();
    EXPECT_EQ(hostRequests("check").size(), 1u);
}

TEST_F(Tunnel, StopWithoutAHostStartsNone)
{
    started(vpn().stop()).wait();
    EXPECT_EQ(records(),
              (std::vector{record(VpnState::disconnected, false), record(VpnState::disconnected, false)}));
    EXPECT_EQ(hostStarts(), 0);
}

TEST_F(Tunnel, HostDeathWithATunnelUpIsAnErrorAndStopsTheTicks)
{
    script({R"(check reply:"ok":true)", "check exit:1"});
    connect();
    const auto mark = records().size();
    clock.advance(Vpn::kHealthPeriod);
    ASSERT_TRUE(pumpUntil([&] { return records().size() > mark; }));
    barrier();
    EXPECT_EQ(since(mark), std::vector{record(VpnState::error, false,
                                              QStringLiteral("Ядро VPN неожиданно остановилось"))});
    const auto checks = hostRequests("check").size();
    clock.advance(60s);
    barrier();
    EXPECT_EQ(hostRequests("check").size(), checks);
}

TEST_F(Tunnel, StopAfterTheHostDiedWithATunnelStartsOneToLiftWhatItLeft)
{
    script({R"(check reply:"ok":true)", "check exit:1"});
    connect();
    const auto mark = records().size();
    clock.advance(Vpn::kHealthPeriod);
    ASSERT_TRUE(pumpUntil([&] { return records().size() > mark; }));
    ASSERT_EQ(hostStarts(), 1);

    started(vpn().stop()).wait();
    EXPECT_EQ(hostStarts(), 2);
    EXPECT_EQ(hostRequests("stop").size(), 1u);
    EXPECT_EQ(records().back(), record(VpnState::disconnected, false));
    // Once a host has confirmed the stop, a later stop without a host starts none.
    started(vpn().shutdown()).wait();
    ASSERT_TRUE(pumpUntil([&] { return !VpnTestAccess::hasHost(vpn()); }));
    started(vpn().stop()).wait();
    EXPECT_EQ(hostStarts(), 2);
}

TEST_F(Tunnel, NewerStartWinsOverAnOlderOneStillWaitingForTheHost)
{
    script({R"(start hold:"ok":true)", R"(start reply:"ok":true | release)"});
    auto older = started(vpn().start(params()));
    ASSERT_TRUE(waitForRequests("start", 1));
    auto newer = started(vpn().start(params({}, QStringLiteral("off"))));
    EXPECT_TRUE(newer.wait());
    EXPECT_TRUE(older.wait());
    barrier();
    EXPECT_EQ(records(),
              (std::vector{record(VpnState::disconnected, false), record(VpnState::connecting, false),
                           record(VpnState::connecting, false), record(VpnState::connecting, true),
                           record(VpnState::connected, true)}));
    EXPECT_EQ(hostRequests("check").size(), 1u);
    EXPECT_EQ(appLog().filter(QStringLiteral("start: ok=true")).size(), 2);
}

TEST_F(Tunnel, StopDuringTheFirstChecksEndsDisconnectedWithNoConnectedEvent)
{
    script({R"(check hold:"ok":true)", R"(stop reply:"ok":true | release)"});
    auto start = started(vpn().start(params()));
    ASSERT_TRUE(waitForRequests("check", 1));
    started(vpn().stop()).wait();
    EXPECT_TRUE(start.wait());
    barrier();
    EXPECT_EQ(records().back(), record(VpnState::disconnected, false));
    for (const auto& r : records())
        EXPECT_NE(r.state, VpnState::connected);
    clock.advance(60s);
    barrier();
    EXPECT_EQ(hostRequests("check").size(), 1u);
}

TEST_F(Tunnel, StopWhileTheHostIsStillStartingSendsNoTunnelUpAfterIt)
{
    setup->sweepReport = QStringLiteral("killed");
    auto start = started(vpn().start(params()));
    started(vpn().stop()).wait();
    clock.advance(Vpn::kSweepPause);
    EXPECT_TRUE(start.wait());
    barrier();
    EXPECT_TRUE(hostRequests("start").empty());
    EXPECT_EQ(records().back(), record(VpnState::disconnected, false));
}

TEST_F(Tunnel, GatewayMovesToTheNextFreeBlockAndTheLogSaysSo)
{
    setup->used = {QStringLiteral("172.19.0.2"), QStringLiteral("fe80::1"), QStringLiteral("127.0.0.1")};
    connect();
    EXPECT_EQ(sentConfig()["inbounds"][0]["settings"]["gateway"], Json::parse(R"(["172.31.251.1/30"])"));
    EXPECT_EQ(hostRequests("start")[0]["config"], sentConfig().dump());  // compact, as the host reads it
    EXPECT_TRUE(appLog().contains(QStringLiteral("адрес 172.19.0.1/30 занят, беру 172.31.251.1/30")));
}

TEST_F(Tunnel, GatewayStaysOnTheFirstBlockWhenAllAreTaken)
{
    setup->used = {QStringLiteral("172.19.0.1"), QStringLiteral("172.31.251.2"),
                   QStringLiteral("10.211.67.3"), QStringLiteral("192.168.253.0")};
    connect();
    EXPECT_EQ(sentConfig()["inbounds"][0]["settings"]["gateway"], Json::parse(R"(["172.19.0.1/30"])"));
    EXPECT_TRUE(appLog().filter(QStringLiteral("занят")).isEmpty());
}

TEST_F(Tunnel, StartSavesItsParametersFirst)
{
    started(vpn().start(params({QStringLiteral("chrome.exe")}, QStringLiteral("bypass")))).wait();
    settings().sync();
    const Json saved = Json::parse(settings().value(QStringLiteral("winParams")).toString().toStdString());
    EXPECT_EQ(saved.dump(), Json({{"name", "Server A"},
                                  {"config", Json::parse(tunConfig()).dump(2)},
                                  {"appsMode", "bypass"},
                                  {"apps", {"chrome.exe"}}})
                                .dump());
}

TEST_F(Tunnel, ListenerThatJoinsLateFirstGetsTheCurrentRecordAfterTheCallReturns)
{
    connect();
    std::vector<VpnStateRecord> seen;
    auto listener = vpn().states([&](const VpnStateRecord& r) { seen.push_back(r); });
    EXPECT_TRUE(seen.empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, std::vector{record(VpnState::connected, true)});
    listener.reset();
    started(vpn().stop()).wait();
    QCoreApplication::processEvents();
    EXPECT_EQ(seen.size(), 1u);
}

struct ProbeCase
{
    const char* name;
    std::string action;
    int ms;
};

class Probes : public VpnHarness, public ::testing::WithParamInterface<ProbeCase>
{
};

TEST_P(Probes, GiveTheHostsTimeOrMinusOneOrMinusTwo)
{
    script({"probe " + GetParam().action});
    auto probe = started(vpn().probe(QStringLiteral("{\"outbounds\":[]}")));
    ASSERT_TRUE(waitForRequests("probe", 1));
    pumpFor(20ms);
    clock.advance(Vpn::kCallLimit);
    EXPECT_EQ(probe.wait(), GetParam().ms);
    EXPECT_EQ(hostRequests("probe")[0]["timeout"], 5000);
    EXPECT_EQ(hostRequests("probe")[0]["config"], "{\"outbounds\":[]}");
}

INSTANTIATE_TEST_SUITE_P(Tunnel, Probes,
                         ::testing::Values(ProbeCase{"Measured", R"(reply:"ok":true,"ms":57)", 57},
                                           ProbeCase{"ZeroMs", R"(reply:"ok":true)", 0},
                                           ProbeCase{"NoAnswerThroughServer", R"(reply:"ok":false,"ms":-1)",
                                                     -1},
                                           ProbeCase{"Unusable", R"(reply:"ok":false,"ms":-2)", -2},
                                           ProbeCase{"FailureWithoutMs", R"(reply:"ok":false)", -2},
                                           ProbeCase{"SilentHost", "drop", -2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tunnel, FetchWithoutATunnelGivesNoneAndStartsNoHost)
{
    EXPECT_EQ(started(vpn().fetchViaVpn(QStringLiteral("https://example.test/"), {})).wait(), std::nullopt);
    EXPECT_EQ(hostStarts(), 0);
}

TEST_F(Tunnel, FetchThroughTheTunnelGivesTheHostsResponse)
{
    script(
        {R"(fetch reply:"ok":true,"result":"{\"body\":\"hi\",\"headers\":{\"content-type\":\"text/plain\"},\"status\":201}")",
         R"(fetch reply:"ok":false,"error":"VPN не запущен")"});
    connect();
    const std::map<QString, QString> headers{{QStringLiteral("x-hwid"), QStringLiteral("abc")}};
    const auto response =
        started(vpn().fetchViaVpn(QStringLiteral("https://sub.example.test/s"), headers)).wait();
    ASSERT_TRUE(response);
    EXPECT_EQ(*response, (ViaVpnResponse{QStringLiteral("hi"),
                                         {{QStringLiteral("content-type"), QStringLiteral("text/plain")}},
                                         201}));
    const Json sent = hostRequests("fetch")[0];
    EXPECT_EQ(sent["url"], "https://sub.example.test/s");
    EXPECT_EQ(sent["headers"], R"({"x-hwid":"abc"})");
    EXPECT_EQ(sent["timeout"], 15000);
    EXPECT_EQ(started(vpn().fetchViaVpn(QStringLiteral("https://sub.example.test/s"), {})).wait(),
              std::nullopt);
}

TEST_F(Tunnel, ShutdownClosesTheHostsInputWithoutAStateEvent)
{
    connect();
    const auto mark = records().size();
    auto down = started(vpn().shutdown());
    down.wait();
    barrier();  // starts a fresh host: the old one is gone
    EXPECT_EQ(hostStarts(), 2);
    EXPECT_EQ(since(mark), std::vector<VpnStateRecord>{});
    EXPECT_EQ(vpn().current(), record(VpnState::connected, false));
}

TEST_F(Tunnel, ShutdownKillsAHostThatOutlivesTwelveSeconds)
{
    hangOnEof();
    started(vpn().version()).wait();
    auto down = started(vpn().shutdown());
    pumpFor(100ms);
    clock.advance(11999ms);
    pumpFor(100ms);
    EXPECT_FALSE(down.done());
    clock.advance(1ms);
    down.wait();
    EXPECT_EQ(records(), std::vector{record(VpnState::disconnected, false)});
}

TEST_F(Tunnel, PingMeasuresATcpConnectAndGivesMinusOneWhenRefused)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    EXPECT_GE(started(vpn().ping(QStringLiteral("127.0.0.1"), server.serverPort())).wait(), 0);
    EXPECT_EQ(started(vpn().ping(QStringLiteral("127.0.0.1"), freePort())).wait(), -1);
    EXPECT_EQ(hostStarts(), 0);
}

// A loopback listener that never accepts, with its queue filled, so a further connect neither
// succeeds nor fails: its SYNs are dropped.
class FullListener
{
public:
    FullListener()
    {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        ::bind(_listener, reinterpret_cast<sockaddr*>(&addr), size);
        ::listen(_listener, 0);
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &size);
        port = ntohs(addr.sin_port);
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), size);
            _fillers.push_back(fd);
        }
    }
    ~FullListener()
    {
        for (int fd : _fillers)
            ::close(fd);
        ::close(_listener);
    }
    int port = 0;

private:
    int _listener = -1;
    std::vector<int> _fillers;
};

TEST_F(Tunnel, PingGivesUpAfterThreeSeconds)
{
    FullListener listener;
    auto ping = started(vpn().ping(QStringLiteral("127.0.0.1"), listener.port));
    pumpFor(200ms);
    if (ping.done())
        GTEST_SKIP() << "this kernel answers connects to a full queue";
    clock.advance(2999ms);
    pumpFor(20ms);
    EXPECT_FALSE(ping.done());
    clock.advance(1ms);
    EXPECT_EQ(ping.wait(), -1);
}

}  // namespace
}  // namespace tovra::test
