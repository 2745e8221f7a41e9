#include "app/platform/tls_trust.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QSslKey>
#include <QThread>

#include <gtest/gtest.h>

#include "app/platform/http.h"
#include "tests/support/https_server.h"
#include "tests/support/pki.h"
#include "tests/support/process.h"
#include "tests/support/qt_drive.h"

namespace tovra {
namespace {

// A server with a leaf of its own test CA, made without touching the process's trust.
std::pair<QList<QSslCertificate>, QSslKey> leafOf(const test::TestPki& pki)
{
    QFile key(QString::fromStdString(pki.serverKey.string()));
    key.open(QIODevice::ReadOnly);
    return {QSslCertificate::fromPath(QString::fromStdString(pki.fullChain.string())),
            QSslKey(&key, QSsl::Ec)};
}

class TrustCertificateFile : public ::testing::Test
{
protected:
    void TearDown() override { QSslConfiguration::setDefaultConfiguration(_saved); }

    // Whether a GET of the server gets any response (a failed verification gets none).
    bool reaches(const test::HttpsServer& server)
    {
        QNetworkAccessManager network;
        HttpRequest request;
        request.url = QUrl(server.base() + "/");
        try {
            return test::drive(httpSend(network, clock, request), clock).has_value();
        } catch (const HttpFailure&) {
            return false;
        }
    }

    test::TempDir dir;
    VirtualClock clock;

private:
    QSslConfiguration _saved = QSslConfiguration::defaultConfiguration();
};

TEST_F(TrustCertificateFile, AddsTheFileOnTopOfTheSystemRootsAndNothingElse)
{
    std::filesystem::create_directories(dir / "ours");
    std::filesystem::create_directories(dir / "theirs");
    const auto ours = test::makeTestPki(dir / "ours");
    const auto theirs = test::makeTestPki(dir / "theirs");
    const auto reply = [](const test::HttpExchange&) { return test::HttpReply{204, {}, {}}; };
    const test::HttpsServer trusted(reply, leafOf(ours));
    const test::HttpsServer stranger(reply, leafOf(theirs));
    EXPECT_FALSE(reaches(trusted));

    trustCertificateFile(QString::fromStdString(ours.caCert.string()));
    EXPECT_TRUE(reaches(trusted));
    EXPECT_FALSE(reaches(stranger));
    const auto cas = QSslConfiguration::defaultConfiguration().caCertificates();
    for (const auto& root : QSslConfiguration::systemCaCertificates())
        ASSERT_TRUE(cas.contains(root)) << root.subjectDisplayName().toStdString();
}

// Whether the wait ended on the thread that waited.
QCoro::Task<bool> whenReady(CertificateTrustAside& trust)
{
    QThread* const waiter = QThread::currentThread();
    co_await trust.ready();
    co_return QThread::currentThread() == waiter;
}

TEST_F(TrustCertificateFile, ReadAsideItIsInForceOnceTheTaskEnds)
{
    const auto ours = test::makeTestPki(dir.path());
    const test::HttpsServer trusted(
        [](const test::HttpExchange&) {
            return test::HttpReply{204, {}, {}};
        },
        leafOf(ours));
    EXPECT_FALSE(reaches(trusted));
    CertificateTrustAside trust(QString::fromStdString(ours.caCert.string()));
    EXPECT_EQ(test::driveRealTime(whenReady(trust)), std::optional(true)) << "resumed on the caller's thread";
    EXPECT_TRUE(reaches(trusted));
}

TEST_F(TrustCertificateFile, ReadAsideAndDroppedAtOnceTheThreadIsWaitedFor)
{
    // The program may end while the roots are still being read: nothing may run on after the object.
    const auto ours = test::makeTestPki(dir.path());
    {
        CertificateTrustAside trust(QString::fromStdString(ours.caCert.string()));
    }
    EXPECT_TRUE(QSslConfiguration::defaultConfiguration().caCertificates().size() >
                QSslConfiguration::systemCaCertificates().size())
        << "the file was taken in before the object went";
}

TEST_F(TrustCertificateFile, NoFileOrNoCertificateChangesNothing)
{
    test::writeFile(dir / "junk.pem", "not a certificate\n");
    const auto before = QSslConfiguration::defaultConfiguration();
    for (const auto& path : {std::string(), (dir / "missing.pem").string(), (dir / "junk.pem").string()}) {
        trustCertificateFile(QString::fromStdString(path));
        EXPECT_EQ(QSslConfiguration::defaultConfiguration(), before) << path;
    }
}

}  // namespace
}  // namespace tovra
