#include "app/state/update.h"

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include "tests/support/qt_print.h"

#include "app/platform/http.h"
#include "app/platform/store.h"
#include "tests/support/https_server.h"
#include "tests/support/pki.h"
#include "tests/support/process.h"
#include "tests/support/qt_drive.h"

using namespace tovra;
using namespace std::chrono_literals;

TEST(ParseUpdate, OffersOnlyANewerWellFormedBuild)
{
    const struct
    {
        const char* manifest;
        std::optional<UpdateInfo> offer;
    } cases[] = {
        {R"({"windows":{"build":3030,"url":"https://x/a.exe"}})", std::nullopt},
        {R"({"windows":{"build":3031,"url":"https://x/a.exe","version":"1.0.31","notes":"fix"}})",
         UpdateInfo{"1.0.31", 3031, "https://x/a.exe", "fix"}},
        {R"({"windows":{"build":"3031","url":"https://x/a.exe"}})", std::nullopt},
        {R"({"windows":{"build":3031}})", std::nullopt},
        {R"({"windows":{"build":3032,"url":"u","version":2,"notes":null}})", UpdateInfo{"2", 3032, "u", ""}},
        {R"({"windows":[1]})", std::nullopt},
        {R"({"linux":{"build":9999,"url":"u"}})", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseUpdate(QString::fromUtf8(c.manifest)), c.offer) << c.manifest;
    EXPECT_THROW(parseUpdate("[]"), JsonFormatError);
    EXPECT_THROW(parseUpdate("{"), JsonFormatError);
}

TEST(ParseUpdate, AManifestNestedBeyondTheLimitIsRefusedWithItsReason)
{
    const int depth = 80000;
    const QString manifest =
        R"({"windows":{"build":3031,"url":"u","notes":)" + QString(depth, '[') + QString(depth, ']') + "}}";
    try {
        parseUpdate(manifest);
        ADD_FAILURE() << "accepted";
    } catch (const JsonFormatError& e) {
        EXPECT_STREQ(e.what(), "update manifest: JSON nested deeper than 100 levels");
    }
}

class CheckUpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto pki = test::makeTestPki(dir.path());
        server = std::make_unique<test::HttpsServer>(
            [this](const test::HttpExchange&) { return reply; },
            test::loadServerTls(QString::fromStdString(pki.fullChain.string()),
                                QString::fromStdString(pki.serverKey.string()),
                                QString::fromStdString(pki.caCert.string())));
    }

    std::optional<UpdateInfo> check()
    {
        auto result =
            test::drive(checkUpdate(network, clock, QUrl(server->base() + "/dl/version.json")), clock);
        EXPECT_TRUE(result) << "the check never finished";
        return result ? *result : std::nullopt;
    }

    test::TempDir dir;
    VirtualClock clock;
    QNetworkAccessManager network;
    std::unique_ptr<test::HttpsServer> server;
    test::HttpReply reply;
};

TEST_F(CheckUpdateTest, ReadsTheManifestOverHttps)
{
    reply.body = R"({"windows":{"build":3031,"url":"https://x/a.exe","version":"1.0.31"}})";
    EXPECT_EQ(check(), (UpdateInfo{"1.0.31", 3031, "https://x/a.exe", ""}));
    ASSERT_EQ(server->exchanges().size(), 1u);
    EXPECT_EQ(server->exchanges()[0].path, "/dl/version.json");
}

TEST_F(CheckUpdateTest, OtherStatusFailsAndSilenceTimesOut)
{
    reply = {503, {}, R"({"windows":{"build":3031,"url":"u"}})"};
    EXPECT_THROW(check(), std::runtime_error);

    reply.hang = true;
    QString message;
    auto body = [&]() -> QCoro::Task<bool> {
        try {
            co_await checkUpdate(network, clock, QUrl(server->base() + "/dl/version.json"));
        } catch (const HttpFailure& failure) {
            message = netError(failure);
        }
        co_return true;
    };
    const qint64 start = clock.monotonicMs();
    ASSERT_TRUE(test::drive(body(), clock));
    EXPECT_EQ(message, QString::fromUtf8("Сервер подписки не ответил вовремя. Попробуйте ещё раз"));
    EXPECT_NEAR(clock.monotonicMs() - start, 10'000, 200);
}

TEST(NetError, ThreeMessagesByCause)
{
    EXPECT_EQ(netError(HttpFailure(QNetworkReply::HostNotFoundError, "Host x not found")),
              QString::fromUtf8("Нет интернета на устройстве. Проверьте Wi-Fi или мобильную сеть"));
    EXPECT_EQ(netError(std::runtime_error("connect: Network is unreachable")),
              QString::fromUtf8("Нет интернета на устройстве. Проверьте Wi-Fi или мобильную сеть"));
    EXPECT_EQ(netError(std::runtime_error("connection timed out")),
              QString::fromUtf8("Сервер подписки не ответил вовремя. Попробуйте ещё раз"));
    EXPECT_EQ(netError(HttpFailure(QNetworkReply::ConnectionRefusedError, "Connection refused")),
              QString::fromUtf8("Не удалось связаться с сервером подписки. Попробуйте позже"));
}

TEST(ReadTail, GivesTheLastBytesAndToleratesACutCharacter)
{
    test::TempDir dir;
    const auto path = dir / "xray.log";
    std::string text(70'000 - 2, 'x');
    text = "я" + text;                          // two bytes
    text.replace(70'000 - 65'536 - 1, 2, "ж");  // a character cut by the tail's first byte
    test::writeFile(path, text);
    VirtualClock clock;
    const auto tail = test::drive(readTail(QString::fromStdString(path.string()), 65'536), clock);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->size(), 65'536);
    EXPECT_EQ(tail->at(0), QChar(0xFFFD));
    const auto missing = test::drive(readTail(QString::fromStdString((dir / "none").string()), 10), clock);
    EXPECT_EQ(missing, QString());
}
