#include "app/report.h"

#include <gtest/gtest.h>

#include "tests/support/qt_print.h"

using namespace tovra;

TEST(Scrub, RemovesEverySecretOfARealisticReport)
{
    // Each line carries something that must not leave the device.
    const char* secrets[][2] = {
        {"vless://27848739-7e62-4138-9fd3-098a63964b6b@de1.tovra.example:443?security=reality&pbk=Zx9", "vless://"},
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
        {"tovra.example.com(x)", "tovra.example.com(x)"},  // refused whole, never cut shorter
    };
    for (const auto& c : cases)
        EXPECT_EQ(scrub(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(Scrub, HandlesALongLogThroughAllRules)
{
    QString log;
    while (log.size() < 70'000)
        log += QStringLiteral("2026/01/15 12:00:00 [Info] tcp:10.0.0.1:443 accepted tcp:de1.tovra.example:443 "
                              "[proxy] AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n");
    log += QString(70'000, QLatin1Char('a'));
    const QString out = scrub(log);
    EXPECT_FALSE(out.contains(QLatin1String("10.0.0.1")));
    EXPECT_FALSE(out.contains(QLatin1String("tovra.example")));
    EXPECT_TRUE(out.endsWith(QStringLiteral("[скрыто]")));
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
