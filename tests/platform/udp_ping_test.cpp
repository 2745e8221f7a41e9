#include "app/platform/udp_ping.h"

#include <memory>

#include <QUdpSocket>

#include <gtest/gtest.h>

#include "tests/support/hysteria_server.h"
#include "tests/support/local_resolver.h"
#include "tests/support/qt_drive.h"

using namespace tovra;
using namespace std::chrono_literals;

namespace {

QByteArray bytesOf(int n)
{
    QByteArray b(n, 0);
    for (int i = 0; i < n; ++i)
        b[i] = static_cast<char>(i % 251);
    return b;
}

// Deterministic "random" bytes, so a test can recompute what was sent.
RandomSource counting()
{
    auto next = std::make_shared<unsigned char>(0);
    return [next](unsigned char* out, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            out[i] = (*next)++;
    };
}

}  // namespace

// Digests of the reference implementation (RFC 7693) with a 32-byte output: an empty input, a
// short one, a full 128-byte block and one byte into the next.
TEST(Blake2b256, MatchesTheStandardDigests)
{
    EXPECT_EQ(blake2b256({}).toHex(), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
    EXPECT_EQ(blake2b256("abc").toHex(), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
    EXPECT_EQ(blake2b256(bytesOf(128)).toHex(),
              "c3582f71ebb2be66fa5dd750f80baae97554f3b015663c8be377cfcb2488c1d1");
    EXPECT_EQ(blake2b256(bytesOf(129)).toHex(),
              "f7f3c46ba2564ff4c4c162da1f5b605f9f1c4aa6a20652a9f9a337c1a2f5b9c9");
}

TEST(QuicProbe, PlainDatagramIsAQuicInitialOfferingAReservedVersion)
{
    for (const std::optional<QString>& password : {std::optional<QString>(), std::optional<QString>("")}) {
        const QByteArray d = _probe(password);
        ASSERT_EQ(d.size(), 1200);
        EXPECT_EQ(d.left(6).toHex(), "c01a2a3a4a08");
        EXPECT_EQ(static_cast<unsigned char>(d[14]), 0x08);
    }
    EXPECT_NE(_probe(std::nullopt).mid(6, 8), _probe(std::nullopt).mid(6, 8))
        << "connection ids must be fresh";
}

TEST(QuicProbe, SalamanderDatagramDecodesWithTheSaltedPasswordKey)
{
    const QByteArray d = _probe(QString::fromUtf8("пароль"), counting());
    ASSERT_EQ(d.size(), 1208);
    const QByteArray salt = d.left(8);
    const QByteArray key = blake2b256(QString::fromUtf8("пароль").toUtf8() + salt);
    QByteArray plain = d.mid(8);
    for (int i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<char>(plain[i] ^ key[i % 32]);
    EXPECT_EQ(plain.left(6).toHex(), "c01a2a3a4a08");
    EXPECT_EQ(static_cast<unsigned char>(plain[14]), 0x08);
    // The salt is drawn after the datagram from the same source.
    EXPECT_EQ(static_cast<unsigned char>(salt[0]), 1200 % 256);
}

class QuicPingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.bind(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QUdpSocket::readyRead, [this] {
            while (server.hasPendingDatagrams()) {
                QByteArray d(2048, 0);
                QHostAddress from;
                quint16 port = 0;
                d.resize(server.readDatagram(d.data(), d.size(), &from, &port));
                received.append(d);
                if (answerFrom && answerFrom->writeDatagram("vn", from, port) == 2)
                    ++answers;
            }
        });
    }

    QUdpSocket server;
    QUdpSocket* answerFrom = nullptr;
    QList<QByteArray> received;
    int answers = 0;
    VirtualClock clock;
    test::LocalResolver resolver{clock};
};

// Any datagram from the target's address answers, whatever its port; one from elsewhere is ignored,
// so after three attempts of a second each there is no answer.
TEST_F(QuicPingTest, OnlyADatagramFromTheTargetsAddressAnswers)
{
    QUdpSocket otherPort, stranger;
    ASSERT_TRUE(otherPort.bind(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(stranger.bind(QHostAddress("127.0.0.2"), 0)) << "needs the 127.0.0.0/8 loopback range";
    resolver.names = {{QStringLiteral("peer.test"), {QHostAddress(QHostAddress::LocalHost)}}};
    const struct
    {
        const char* what;
        const char* host;
        QUdpSocket* from;
        std::optional<QString> password;
        int ms;
        const char* error;
        int attempts;
        qsizetype size;
    } cases[] = {
        {"the target itself", "127.0.0.1", &server, std::nullopt, 0, "", 1, 1200},
        {"the target by name, an empty password", "peer.test", &server, QString(), 0, "", 1, 1200},
        {"the target's address from another port", "127.0.0.1", &otherPort, QString("pw"), 0, "", 1, 1208},
        {"another address", "127.0.0.1", &stranger, QString("pw"), -1, "UDP: нет ответа", 3, 1208},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        received.clear();
        answers = 0;
        answerFrom = c.from;
        const qint64 start = clock.monotonicMs();
        const auto result =
            test::drive(quicPing(c.host, server.localPort(), c.password, clock, resolver), clock);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->ms, c.ms);
        EXPECT_EQ(result->error, QString::fromUtf8(c.error));
        ASSERT_EQ(received.size(), c.attempts);
        EXPECT_EQ(answers, c.attempts) << "every attempt was answered, from where the case says";
        EXPECT_EQ(received[0].size(), c.size);
        EXPECT_NEAR(clock.monotonicMs() - start, c.ms < 0 ? 3000 : 0, 100);
    }
}

TEST_F(QuicPingTest, AnUnresolvableNameFailsAtOnceWithTheFirstLineOfTheResolversError)
{
    const qint64 start = clock.monotonicMs();
    const auto result =
        test::drive(quicPing("nowhere.invalid", server.localPort(), std::nullopt, clock, resolver), clock);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ms, -1);
    EXPECT_EQ(result->error, QString::fromUtf8("UDP: Host nowhere.invalid not found"));
    EXPECT_EQ(clock.monotonicMs() - start, 0);
    EXPECT_EQ(resolver.asked, QStringList{"nowhere.invalid"});
    EXPECT_TRUE(received.isEmpty());
}

// The real Hysteria 2 server answers the probe with Version Negotiation, obfuscated or not; with the
// wrong Salamander password the probe is noise to it and nothing answers.
TEST(QuicPingRealServer, AnswersUnlessTheSalamanderPasswordIsWrong)
{
    test::TempDir dir;
    const auto pki = test::makeTestPki(dir.path());
    const auto server = test::HysteriaServer::start(dir.path(), pki, "xray-ping");
    if (!server)
        GTEST_SKIP() << test::kNoXrayServer;
    const struct
    {
        const char* what;
        int port;
        std::optional<QString> password;
        bool answered;
    } cases[] = {
        {"plain", server->port, std::nullopt, true},
        {"salamander", server->salamanderPort, QString::fromUtf8(test::kHy2Obfs), true},
        {"wrong salamander password", server->salamanderPort, QStringLiteral("not-obfs"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = test::driveRealTime(quicPing(QStringLiteral("127.0.0.1"), c.port, c.password));
        ASSERT_TRUE(result);
        // Noise now and then parses as a long-header packet of an unknown version, which the server answers
        // with Version Negotiation: two pings answered in a row would not be chance.
        if (!c.answered && result->ms >= 0)
            result = test::driveRealTime(quicPing(QStringLiteral("127.0.0.1"), c.port, c.password));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->ms >= 0, c.answered) << result->error.toStdString();
        if (c.answered)
            std::printf("figure: hysteria udp ping (%s): %d ms\n", c.what, result->ms);
        else
            EXPECT_EQ(result->error, QString::fromUtf8("UDP: нет ответа"));
    }
}
