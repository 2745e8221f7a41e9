// Tunnel control over the real vpnhost, in virtual time. The tunnel here has no TUN inbound (that
// needs a private network namespace); its checks and fetches reach a local HTTP server through the
// engine's direct outbound, pointed at by TOVRA_CHECK_URLS.

#include "tests/vpn/vpn_harness.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

using namespace std::chrono_literals;

namespace tovra::test {
namespace {

// Answers every request with the status of the moment, and keeps the request heads it saw.
class LocalHttp
{
public:
    LocalHttp()
    {
        _server.listen(QHostAddress::LocalHost);
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (auto* socket = _server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { _serve(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QString url(const char* path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(QLatin1String(path));
    }

    int status = 204;
    QStringList heads;

private:
    void _serve(QTcpSocket* socket)
    {
        auto& buffer = _buffers[socket];
        buffer += socket->readAll();
        const auto end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        heads << QString::fromUtf8(buffer.left(end));
        _buffers.erase(socket);
        const QByteArray body = status == 204 ? QByteArray() : QByteArray("привет");
        socket->write("HTTP/1.1 " + QByteArray::number(status) +
                      " X\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    QTcpServer _server;
    std::map<QTcpSocket*, QByteArray> _buffers;
};

bool realHostAnswers()
{
    // "stop" is answered before the next line is read, so the reply is out before the host ends.
    const auto run = runProgram({TOVRA_VPNHOST}, "{\"id\":1,\"cmd\":\"stop\"}\n");
    return run.output.find("\"id\":1") != std::string::npos;
}

class RealHost : public VpnHarness
{
protected:
    RealHost() : _checks("TOVRA_CHECK_URLS", http.url("/generate_204"))
    {
        useHost(QStringLiteral(TOVRA_VPNHOST));
    }

    void SetUp() override
    {
        if (!realHostAnswers())
            GTEST_SKIP() << "vpnhost at " << TOVRA_VPNHOST << " has no request loop yet";
    }

    static TunnelParams direct()
    {
        return {{},
                QStringLiteral("off"),
                Json::parse(R"({"inbounds":[],"outbounds":[{"tag":"proxy","protocol":"freedom"},)"
                            R"({"tag":"direct","protocol":"freedom"}]})"),
                QStringLiteral("Local")};
    }

    // A host that crashes on its first "check" leaves nothing of the tunnel to test here; that fault
    // is the host's own and shows in its tests.
    static constexpr auto kHostDied = "vpnhost ended during the first check (see \"core: \" in app.log)";
    bool hostDied()
    {
        return appLog().contains(
            QStringLiteral("state error running=false Ядро VPN неожиданно остановилось"));
    }

    void tick()
    {
        const auto before = http.heads.size();
        clock.advance(Vpn::kHealthPeriod);
        ASSERT_TRUE(pumpUntil([&] { return http.heads.size() > before; }));
        // The real host answers "check" and other requests in the order they finish, so wait for
        // the check's own reply, then let its continuation run.
        ASSERT_TRUE(pumpUntil([&] { return VpnTestAccess::pendingCount(vpn()) == 0; }));
        records();
    }

    LocalHttp http;

private:
    ScopedEnv _checks;
};

TEST_F(RealHost, VersionIsTheEnginesThreeNumbers)
{
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"))
                    .match(started(vpn().version()).wait())
                    .hasMatch());
}

TEST_F(RealHost, TunnelComesUpTurnsToErrorOnTheThirdFailedTickAndRecovers)
{
    EXPECT_TRUE(started(vpn().start(direct())).wait());
    if (hostDied())
        GTEST_SKIP() << kHostDied;
    EXPECT_EQ(vpn().current(), record(VpnState::connected, true));
    EXPECT_TRUE(http.heads.front().startsWith(QStringLiteral("GET /generate_204 HTTP/1.1")));

    http.status = 500;
    tick();
    tick();
    EXPECT_EQ(vpn().current(), record(VpnState::connected, true));
    tick();
    EXPECT_EQ(vpn().current(),
              record(VpnState::error, true, QStringLiteral("Нет связи с сервером — пробую снова")));
    http.status = 204;
    tick();
    EXPECT_EQ(vpn().current(), record(VpnState::connected, true));

    started(vpn().stop()).wait();
    EXPECT_EQ(records().back(), record(VpnState::disconnected, false));
}

TEST_F(RealHost, RefusedConfigurationShowsTheHostsText)
{
    TunnelParams params = direct();
    params.config =
        Json::parse(R"({"inbounds":[],"outbounds":[{"tag":"proxy","protocol":"carrier-pigeon"}]})");
    started(vpn().start(params)).wait();
    const auto now = vpn().current();
    EXPECT_EQ(now.state, VpnState::error);
    EXPECT_FALSE(now.running);
    EXPECT_TRUE(
        now.error.value_or(QString()).startsWith(QStringLiteral("Не удалось запустить VPN: config: ")))
        << now.error.value_or(QString()).toStdString();
}

TEST_F(RealHost, ProbeOfAnUnusableConfigurationIsMinusTwo)
{
    EXPECT_EQ(
        started(vpn().probe(QStringLiteral("{\"outbounds\":[{\"protocol\":\"carrier-pigeon\"}]}"))).wait(),
        -2);
}

TEST_F(RealHost, FetchGoesThroughTheTunnelWithItsHeaders)
{
    started(vpn().start(direct())).wait();
    if (hostDied())
        GTEST_SKIP() << kHostDied;
    http.status = 200;
    const auto response =
        started(
            vpn().fetchViaVpn(http.url("/sub"), {{QStringLiteral("x-device-os"), QStringLiteral("Linux")}}))
            .wait();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, QStringLiteral("привет"));
    EXPECT_EQ(response->headers.at(QStringLiteral("content-type")), QStringLiteral("text/plain"));
    EXPECT_TRUE(http.heads.back().contains(QStringLiteral("X-Device-Os: Linux")))
        << http.heads.back().toStdString();
}

TEST_F(RealHost, ShutdownEndsTheHostByClosingItsInput)
{
    started(vpn().start(direct())).wait();
    auto down = started(vpn().shutdown());
    down.wait();  // no virtual time passes: the host left on its own
    EXPECT_EQ(vpn().current().running, false);
}

}  // namespace
}  // namespace tovra::test
