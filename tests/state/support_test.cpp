// Update offers, the engine log and problem reports, seen through AppState in virtual time.
#include <gtest/gtest.h>

#include <QFile>
#include <QSysInfo>

#include "app/model/report.h"
#include "tests/state/state_harness.h"

using namespace tovra;
using namespace tovra::test;
using namespace std::chrono_literals;

namespace {

QByteArray manifest(int build, const char* version = "\"1.0.40\"")
{
    return QStringLiteral(
               R"({"other":1,"windows":{"build":%1,"url":"https://dl.example/%1.exe","version":%2}})")
        .arg(build)
        .arg(QString::fromUtf8(version))
        .toUtf8();
}

class Support : public StateHarness
{
protected:
    // The service answers the manifest with `status` and `body`, and the report with `reportReply`.
    Support()
    {
        serve = [this](const HttpExchange& e) {
            return e.path == "/api/report" ? reportReply : HttpReply{status, {}, body};
        };
    }

    std::size_t requestsTo(const QByteArray& path) const
    {
        std::size_t count = 0;
        for (const auto& e : service->exchanges())
            count += e.path == path ? 1 : 0;
        return count;
    }
    std::size_t manifestRequests() const { return requestsTo("/dl/version.json"); }
    std::optional<int> offered()
    {
        return app().update() ? std::optional(app().update()->build) : std::nullopt;
    }
    void resume()
    {
        app().onResume();
        EXPECT_TRUE(pumpUntil([this] { return app().backgroundTasks() == 0; }));
    }
    QString logFile() { return inside()._logFile(); }
    void writeLog(const QString& path, const std::string& text)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write(text.data(), static_cast<qint64>(text.size()));
    }
    std::string readLog(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("<none>");
    }

    int status = 200;
    HttpReply reportReply{200, {}, R"({"id":"R-1"})"};
};

const QString kLatest = QStringLiteral("У вас последняя версия (1.0.30)");

}  // namespace

TEST_F(Support, ManualCheckSaysWhatTheManifestOffers)
{
    const struct
    {
        int status;
        QByteArray body;
        QString message;
        std::optional<int> offer;
    } cases[] = {
        {200, manifest(3030), kLatest, std::nullopt},
        {200, manifest(3031, "\"1.0.31\""),
         QStringLiteral("Есть новая версия 1.0.31 — кнопка «Обновить» на главном экране"), 3031},
        {200, R"({"windows":{"build":"3031","url":"u"}})", kLatest, std::nullopt},
        {200, manifest(3032, "2"),
         QStringLiteral("Есть новая версия 2 — кнопка «Обновить» на главном экране"), 3032},
        {200, manifest(3033, "null"),
         QStringLiteral("Есть новая версия  — кнопка «Обновить» на главном экране"), 3033},
        {200, R"({"windows":{"build":3031,)",
         QStringLiteral("Не удалось проверить: Не удалось связаться с сервером подписки. Попробуйте позже"),
         3033},
        {503, manifest(3031),
         QStringLiteral("Не удалось проверить: Не удалось связаться с сервером подписки. Попробуйте позже"),
         3033},
    };
    for (const auto& c : cases) {
        status = c.status;
        body = c.body;
        EXPECT_EQ(run(app().checkForUpdateNow()).toStdString(), c.message.toStdString())
            << c.body.toStdString();
        EXPECT_EQ(offered(), c.offer) << c.body.toStdString() << " (a failed check keeps the offer)";
    }
}

TEST_F(Support, ADismissedBuildIsOfferedAgainOnlyWhenNewerOrAskedFor)
{
    enum Action { automatic, dismiss, manual, open };
    const struct
    {
        int status;
        int build;
        Action action;
        std::optional<int> offer;
    } steps[] = {
        {200, 3040, automatic, 3040},
        {200, 3040, open, 3040},  // opening the download keeps the offer
        {200, 3040, dismiss, std::nullopt},
        {200, 3040, automatic, std::nullopt},
        {200, 3041, automatic, 3041},
        {200, 3040, manual, 3040},
        {503, 3041, automatic, 3040},  // a failed automatic check keeps quiet and keeps the offer
        {200, 3030, automatic, std::nullopt},
    };
    for (const auto& step : steps) {
        status = step.status;
        body = manifest(step.build);
        switch (step.action) {
        case automatic:
            clock.advance(30min);
            run(app().checkForUpdate());
            break;
        case dismiss:
            run(app().dismissUpdate());
            EXPECT_TRUE(storedState().contains(R"("skipUpdate":3040)")) << storedState().toStdString();
            break;
        case manual: run(app().checkForUpdateNow()); break;
        case open:
            run(app().openUpdate());
            EXPECT_EQ(setup->opened, QStringList{"https://dl.example/3040.exe"});
            break;
        }
        EXPECT_EQ(offered(), step.offer) << "build " << step.build << ", step " << &step - steps;
    }
    EXPECT_EQ(inside().skipUpdate(), 3040);
}

TEST_F(Support, AutomaticChecksKeepThirtyMinutesFromTheLastCheckOfAnyKind)
{
    body = manifest(3031);
    const struct
    {
        std::chrono::seconds wait;
        bool manual;
        std::size_t requests;
    } steps[] = {
        {0s, false, 1},     // the first resume checks
        {29min, false, 1},  // two resumes within 29 minutes: one request
        {59s, false, 1},    // 29:59 is not yet 30 whole minutes
        {2min, true, 2},    // a manual check always asks, and moves the window
        {29min, false, 2},  // 60 minutes after the first check, 29 after the manual one
        {1min, false, 3},
    };
    for (const auto& step : steps) {
        clock.advance(step.wait);
        if (step.manual)
            run(app().checkForUpdateNow());
        else
            resume();
        EXPECT_EQ(manifestRequests(), step.requests) << "step " << &step - steps;
    }
}

TEST_F(Support, TheLogIsKeptAsPreviousOnlyWhileNoTunnelIsHeld)
{
    const struct
    {
        bool running;
        std::optional<std::string> log;
        std::string prevAfter;
    } cases[] = {
        {false, "current", "current"},
        {false, std::nullopt, "older"},
        {true, "current", "older"},  // the engine still writes the file
    };
    for (const auto& c : cases) {
        QFile::remove(logFile());
        writeLog(logFile() + ".prev", "older");
        if (c.log)
            writeLog(logFile(), *c.log);
        inside().coreRunning() = c.running;
        run(inside()._clearLog());
        EXPECT_EQ(readLog(logFile() + ".prev"), c.prevAfter) << c.running;
        EXPECT_EQ(readLog(logFile()), c.running ? *c.log : "<none>") << c.running;
    }
    inside().coreRunning() = false;
}

TEST_F(Support, AReportWithoutSubscriptionsLogsOrErrorsEndsWithTheCounts)
{
    script({R"(version reply:"ok":false,"error":"нет ответа от ядра")"});
    _clearRecentErrors();
    EXPECT_EQ(run(app().readLog()), QString());
    EXPECT_EQ(run(app().supportReport()).toStdString(), QStringLiteral("Tovra Connect 1.0.30 (ru, tovra)\n"
                                                                       "Система: windows %1\n"
                                                                       "Xray: —\n"
                                                                       "Сеть: Test\n"
                                                                       "Сервер: —\n"
                                                                       "Состояние: disconnected\n"
                                                                       "Подписок: 0, серверов: 0")
                                                            .arg(scrub(QSysInfo::prettyProductName()))
                                                            .toStdString());
}

TEST_F(Support, AReportListsEverythingInOrderAndScrubbed)
{
    script({R"(version reply:"ok":true,"result":"1.2.3")"});
    const QString hop = QStringLiteral("hy2://pw@127.0.0.1:443,5000-6000?sni=localhost#Hop");
    const auto first = run(app().add(QString::fromUtf8(kLinkA) + "\n" + hop));
    run(app().add(QString::fromUtf8(kLinkB)));
    ASSERT_TRUE(pumpUntil([this] { return app().backgroundTasks() == 0; }));
    const ServerPtr a = first->servers[0], h = first->servers[1], b = app().subs()[1]->servers[0];
    run(app().select(h));
    inside().pings() = {{a->id(), 84}, {b->id(), -1}};
    inside().pingErrors() = {{b->id(), "connect 10.0.0.1:443: refused"}};
    inside().state() = VpnState::error;
    inside().error() = QStringLiteral("Сервер 203.0.113.7 не отвечает");

    _clearRecentErrors();
    for (int i = 1; i <= 21; ++i)
        recordError(QStringLiteral("ошибка %1").arg(i),
                    QStringLiteral("#0 AppState.connect (vpn.cpp:%1)").arg(i));
    std::string log;
    for (int i = 0; log.size() < 70'000; ++i)
        log += "2026/01/15 12:00:00 [Info] line " + std::to_string(100000 + i) + " ok\n";
    log.resize(70'000);
    writeLog(logFile(), log);
    EXPECT_EQ(run(app().readLog()).toStdString(), log.substr(70'000 - 65'536));

    QStringList lines = {
        QStringLiteral("Tovra Connect 1.0.30 (ru, tovra)"),
        QStringLiteral("Система: windows ") + scrub(QSysInfo::prettyProductName()),
        QStringLiteral("Xray: 1.2.3"),
        QStringLiteral("Сеть: Test"),
        QStringLiteral("Сервер: Hop (%1), смена портов включена").arg(h->description()),
        QStringLiteral("Состояние: error — Сервер [адрес] не отвечает"),
        QStringLiteral("Подписок: 2, серверов: 3"),
        QStringLiteral("Пинг DE A (%1): 84 мс").arg(a->description()),
        QStringLiteral("Пинг Hop (%1): не замерен").arg(h->description()),
        QStringLiteral("Пинг B (%1): нет связи (connect [адрес]: refused)").arg(b->description()),
        QString(),
        QStringLiteral("--- Ошибки приложения"),
    };
    for (int i = 2; i <= 21; ++i)  // the 21st pushed out the first
        lines << QStringLiteral("ошибка %1\n#0 AppState.connect (vpn.cpp:%1)").arg(i);
    lines << QString() << QStringLiteral("--- Журнал ядра")
          << QString::fromStdString(log.substr(70'000 - 8000));
    const QString withoutPrevious = lines.join('\n');
    EXPECT_EQ(run(app().supportReport()).toStdString(), withoutPrevious.toStdString());

    writeLog(logFile() + ".prev", "\n  previous connection 1.2.3.4\n\n");
    EXPECT_EQ(run(app().supportReport()).toStdString(),
              (withoutPrevious + "\n\n--- Журнал ядра, предыдущее подключение\nprevious connection [адрес]")
                  .toStdString());
    _clearRecentErrors();
}

TEST_F(Support, SendReportPostsTheTextAndTheScrubbedComment)
{
    const struct
    {
        HttpReply reply;
        QString result;  // the report number, or the failure text
    } cases[] = {
        {{200, {}, R"({"ok":true,"id":"R-1042"})"}, "R-1042"},
        {{500, {}, R"({"id":"R-1"})"}, "Сервер ответил 500"},
        {{404, {}, ""}, "Сервер ответил 404"},
        {{200, {}, "<html>"}, "Сервер ответил непонятно"},
        {{200, {}, R"({"id":1042})"}, "Сервер ответил непонятно"},
        {{200, {}, R"(["R-1"])"}, "Сервер ответил непонятно"},
    };
    const QString text = QStringLiteral("Tovra Connect 1.0.30 (ru, tovra)\nСеть: [адрес]");
    const QString comment = QStringLiteral("не работает с 10.0.0.1, пишите на a.b@mail.example \"срочно\"");
    for (const auto& c : cases) {
        reportReply = c.reply;
        QString got;
        try {
            got = run(app().sendReport(text, comment));
        } catch (const UserError& e) {
            got = e.text();
        }
        EXPECT_EQ(got.toStdString(), c.result.toStdString()) << c.reply.body.toStdString();
    }
    ASSERT_EQ(requestsTo("/api/report"), std::size(cases));
    const HttpExchange& sent = service->exchanges().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.body.toStdString(), R"({"text":"Tovra Connect 1.0.30 (ru, tovra)\nСеть: [адрес]",)"
                                       R"("comment":"не работает с [адрес], пишите на [почта] \"срочно\""})");
}

TEST_F(Support, SendReportGivesUpAfterTwentySeconds)
{
    reportReply.hang = true;
    auto sending = started(app().sendReport("text", "comment"));
    ASSERT_TRUE(pumpUntil([this] { return requestsTo("/api/report") == 1; }));
    clock.advance(19'900ms);
    pumpFor(50ms);
    EXPECT_FALSE(sending.done());
    clock.advance(200ms);
    EXPECT_THROW(sending.wait(), HttpFailure);
}
