#include "app/model/report.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/qt_print.h"

using namespace tovra;

namespace {

QString corpus()
{
    return QString::fromStdString(
        test::readFile(std::filesystem::path(TOVRA_SOURCE_DIR) / "tests/app/fixtures/report/corpus.txt"));
}

}  // namespace

TEST(Scrub, RemovesEverySecretOfARealisticReport)
{
    // Each line carries something that must not leave the device.
    const char* secrets[][2] = {
        {"vless://27848739-7e62-4138-9fd3-098a63964b6b@de1.tovra.example:443?security=reality&pbk=Zx9",
         "vless://"},
        {"vmess://eyJhZGQiOiIxLjIuMy40IiwicG9ydCI6NDQzfQ==", "eyJhZGQi"},
        {"ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.7:8388#Amsterdam", "203.0.113.7"},
        {"trojan://secret-pass@tr.tovra.example:443", "secret-pass"},
        {"hysteria2://pw@[2001:db8::1]:443", "2001:db8"},
        {"socks://dXNlcjpwYXNz@10.1.2.3:1080", "10.1.2.3"},
        {"sub https://sub.tovra.example/s/ABCDEF0123456789", "ABCDEF0123"},
        {"device 0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b"},
        {"user ivan.petrov+vpn@mail.example.ru wrote", "ivan.petrov"},
        {"dial tcp 10.0.0.1:443: i/o timeout", "10.0.0.1"},
        {"[2a02:6b8:0:1:2:3:4:5]:8443 refused", "2a02:6b8"},
        {"from fe80::1%eth0 and ::ffff:1.2.3.4", "fe80"},
        {"resolve de1.tovra.example:443 failed", "de1.tovra"},
        {"pbk Zx9aB3cD4eF5gH6iJ7kL8mN9oP0qR1sT2uV3wX4yZ5 sid", "Zx9aB3cD4eF5"},
        {"log at C:\\Users\\Ivan\\AppData\\Local\\Tovra VPN\\xray.log", "Ivan"},
    };
    for (const auto& [line, secret] : secrets) {
        const QString out = scrub(QString::fromUtf8(line));
        EXPECT_FALSE(out.contains(QString::fromUtf8(secret))) << line << " → " << out.toStdString();
    }
}

TEST(Scrub, ReplacesEachKindWithItsPlaceholder)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"open vless://x@h:1?a=b now", "open [ссылка] now"},
        {"at D:\\games\\x.exe", "at [путь]"},
        {"id 0F8FAD5B-D9CB-469F-A165-70867728950E.", "id [скрыто]."},
        {"mail a.b@c-d.example", "mail [почта]"},
        {"peer 10.0.0.1:443 down", "peer [адрес] down"},
        {"peer 2001:db8:0:0:0:0:2:1 down", "peer [адрес] down"},
        {"peer [::1]:53 down", "peer [адрес] down"},
        {"host api.tovra.example:8443 down", "host [адрес] down"},
        {"host api.tovra.example (retry 2) down", "host [адрес] (retry 2) down"},
        {"no answer from example.com.", "no answer from [адрес]."},
        {"gateway fe80::1: down", "gateway [адрес]: down"},
        {"mapped ::ffff:1.2.3.4 ok", "mapped ::ffff:[адрес] ok"},
        {"open C:\\Users\\Ivan Petrov\\AppData\\x.log: denied", "open [путь] denied"},
        {"copy C:\\Program Files\\Tovra\\a.json to \"D:\\b c\\d.json\"", "copy [путь] to \"[путь]"},
        {"open C:/Users/Ivan Petrov/AppData/x.log: denied", "open [путь] denied"},
        {"open \\\\nas\\ivan\\Tovra VPN\\x.log: denied", "open [путь] denied"},
        {"open /home/ivan/.config/x.log: denied", "open [путь] denied"},
        {"open /home/ivan", "open [путь]"},
        {"kept /opt/home/x and /usr/share/home/y", "kept /opt/home/x and /usr/share/home/y"},
        {"{\"url\":\"https:\\/\\/h.example\\/s\\/tok\"} end", "{\"url\":\"[ссылка] end"},
        {"next=https%3A%2F%2Fh.example%2Fs%2Ftok end", "next=[ссылка] end"},
        {"token abcdefghijklmnopqrstuvwx1234", "token [скрыто]"},
        {"short abcdefghijklmnopqrstuvw", "short abcdefghijklmnopqrstuvw"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scrub(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(Scrub, KeepsSourceFileNamesAndStackLocations)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"at app_state.cpp:412", "at app_state.cpp:412"},
        {"in models.h:40 and links.hpp:7", "in models.h:40 and links.hpp:7"},
        {"qrc:/ui/Home.qml:88: TypeError", "qrc:/ui/Home.qml:88: TypeError"},
        {"Home.qml:88: TypeError", "Home.qml:88: TypeError"},
        {"helper.js:3", "helper.js:3"},
        {"#0 AppState.connect (app_state.cpp:12)", "#0 AppState.connect (app_state.cpp:12)"},
        {"#1 Vpn.start  (vpn.cpp:88)", "#1 Vpn.start  (vpn.cpp:88)"},
        {"#2 Home.onClicked (qrc:/qt/qml/Tovra/ui/HomeScreen.qml:88)",
         "#2 Home.onClicked (qrc:/qt/qml/Tovra/ui/HomeScreen.qml:88)"},
        {"#3 Main.start (file:///opt/tovra/Main.qml:5)", "#3 Main.start ([ссылка]"},
        {"tovra.example.com (vpn.cpp:3)",
         "tovra.example.com (vpn.cpp:3)"},  // refused whole, never cut shorter
        {"tovra::AppState::connect (app_state.cpp:12)", "tovra::AppState::connect (app_state.cpp:12)"},
        {"std::terminate", "std::terminate"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scrub(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(Scrub, NoSecretOfARealisticReportSurvivesWhileOurLocationsDo)
{
    const QString out = scrub(corpus());
    const char* secrets[] = {"://",
                             "de1.tovra",
                             "nl1.tovra",
                             "fi1.tovra",
                             "fi2.tovra",
                             "cdn.tovra",
                             "api.tovra",
                             "sub.tovra",
                             "microsoft",
                             "www.example.com",
                             "mail.example",
                             "ivan.petrov",
                             "Ivan",
                             "Petrov",
                             "9fKq2LmZ7xTbW4nR",
                             "0f8fad5b",
                             "0F8FAD5B",
                             "27848739",
                             "6ba85179e30d4fc2",
                             "Zx9aB3cD4eF5",
                             "eyJ2Ijoi",
                             "YWVzLTI1",
                             "dXNlcjpz",
                             "Q2hhbmdl",
                             "3f9a1c7e",
                             "secret-pass",
                             "hy-pass",
                             "obfs-secret",
                             "203.0.113",
                             "198.51.100",
                             "192.168.1.10",
                             "52344",
                             "10.0.0.1",
                             "10.1.2.3",
                             "8.8.8.8",
                             "2001:db8",
                             "2a02:6b8",
                             "2606:4700",
                             "fe80",
                             "::1",
                             "ivanp",
                             "fileserver",
                             "petrov-share",
                             "jsonEscapedToken",
                             "percentToken"};
    for (const char* secret : secrets)
        EXPECT_FALSE(out.contains(QString::fromUtf8(secret))) << secret;
    const char* kept[] = {"qrc:/qt/qml/Tovra/ui/HomeScreen.qml:88: TypeError",
                          "#0 AppState.refresh (app_state_subscriptions.cpp:120)",
                          "#2 Vpn.start  (vpn_tunnel.cpp:124)",
                          "#3 Home.onClicked (qrc:/qt/qml/Tovra/ui/HomeScreen.qml:88)",
                          "at links_parse.cpp:412",
                          "at models.h:40 and links.hpp:7, helper.js:3",
                          "tovra::AppState::load (app_state.cpp:153)",
                          "std::terminate",
                          "routing_ru.json"};
    for (const char* location : kept)
        EXPECT_TRUE(out.contains(QString::fromUtf8(location))) << location;
}

// 70 KB of what each rule finds hardest, then ordinary secrets: the rules must get through the run
// (PCRE2 JIT keeps to the heap; a match error would silently stop the replacing) and still work after.
TEST(Scrub, GetsThroughSeventyKilobyteRunsOfEveryShape)
{
    const int n = 70'000;
    const auto times = [&](const char* piece) {
        QString run;
        while (run.size() < n)
            run += QString::fromUtf8(piece);
        return run;
    };
    const QString cases[] = {
        times("2026/01/15 12:00:00 [Info] tcp:10.0.0.1:443 accepted tcp:de1.tovra.example:443 [proxy] "
              "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"),
        times("a"),  // one token (rule 9), and a word before "://" or "@"
        QStringLiteral("x://") + times("b"),
        QStringLiteral("C:\\") + times("b \\"),
        times("a.") + QStringLiteral("h"),  // labels without a last label (rule 8)
        times("a-."),
        times("a.") + QStringLiteral("bb ("),
        times("a:"),
        times("a::"),
        times("1."),
        times("[::"),
        times(".") + QStringLiteral("@a"),
        QStringLiteral("C:/") + times("b /"),
        times("\\\\a"),
        times("/home/a"),
        times("a:\\/"),
        times("a%3A%2F"),
    };
    const QString tail = QStringLiteral("\nend 10.0.0.1 de1.tovra.example [::1]:53 a@b.example\n");
    for (const QString& run : cases) {
        const QString out = scrub(run + tail);
        EXPECT_TRUE(out.endsWith(QStringLiteral("\nend [адрес] [адрес] [адрес] [почта]\n")))
            << run.left(20).toStdString() << " … " << out.right(60).toStdString();
        EXPECT_FALSE(out.contains(QLatin1String("10.0.0.1")) || out.contains(QLatin1String("tovra.example")))
            << run.left(20).toStdString();
    }
}

TEST(RecentErrors, KeepsTheLastTwentyWithTwelveStackLines)
{
    _clearRecentErrors();
    QStringList stack;
    for (int i = 0; i < 15; ++i)
        stack << QStringLiteral("#%1 frame").arg(i);
    for (int i = 1; i <= 21; ++i)
        recordError(QStringLiteral("error %1").arg(i), stack.join(QLatin1Char('\n')));
    ASSERT_EQ(recentErrors().size(), 20);
    EXPECT_TRUE(recentErrors().first().startsWith(QLatin1String("error 2\n#0 frame")));
    EXPECT_TRUE(recentErrors().last().endsWith(QLatin1String("#11 frame")));
    EXPECT_EQ(recentErrors().last().count(QLatin1Char('\n')), 12);
    _clearRecentErrors();
}
