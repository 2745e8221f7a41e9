#include "app/links/links.h"

#include <gtest/gtest.h>

using namespace tovra;

namespace {

const QString kDe = QStringLiteral("%F0%9F%87%A9%F0%9F%87%AA%20");  // German flag, space
const QString kNl = QStringLiteral("%F0%9F%87%B3%F0%9F%87%B1%20");  // Dutch flag, space

ServerPtr tcp(const char* name, const QString& flag = {})
{
    return Server::parse(QStringLiteral("vless://id@") + QLatin1String(name) + QStringLiteral(".example#") +
                         flag + QLatin1String(name));
}

ServerPtr udp(const char* name, const QString& flag = {})
{
    return Server::parse(QStringLiteral("hy2://a@") + QLatin1String(name) + QStringLiteral(".example#") +
                         flag + QLatin1String(name));
}

QStringList names(const std::vector<ServerPtr>& servers)
{
    QStringList result;
    for (const ServerPtr& server : servers)
        result.append(server->name.right(1));
    return result;
}

}  // namespace

TEST(FallbackOrder, OtherTransportAndSameCountryComeFirst)
{
    const auto a = udp("A", kDe);
    const auto b = tcp("B", kDe);
    const auto c = udp("C", kDe);
    const auto d = tcp("D", kNl);
    EXPECT_EQ(names(fallbackOrder(*a, {a, b, c, d}, {}, {})), (QStringList{"B", "D", "C"}));

    // All four ranks, against a TCP server in the Netherlands.
    const auto e = udp("E");
    EXPECT_EQ(names(fallbackOrder(*d, {a, b, c, d, e, udp("F", kNl), tcp("G", kNl)}, {}, {})),
              (QStringList{"F", "A", "C", "E", "G", "B"}));
}

TEST(FallbackOrder, FasterFirstWithinARankAndMissingPingsLast)
{
    const auto current = tcp("X", kDe);
    const auto b = udp("B", kDe);
    const auto c = udp("C", kDe);
    const auto d = udp("D", kDe);
    const auto e = udp("E", kDe);
    const std::map<QString, int> pings = {{b->id(), 300}, {c->id(), 0}, {e->id(), 100000}};
    EXPECT_EQ(names(fallbackOrder(*current, {b, c, d, e}, pings, {})), (QStringList{"C", "B", "D", "E"}));
}

TEST(FallbackOrder, LeavesOutTheCurrentTriedAndFailedServers)
{
    const auto current = tcp("X");
    const auto twin = tcp("X");  // the same link: the same id
    const auto b = tcp("B");
    const auto c = tcp("C");
    const auto d = tcp("D");
    const std::map<QString, int> pings = {{c->id(), -1}, {d->id(), 50}};
    EXPECT_EQ(names(fallbackOrder(*current, {current, twin, b, c, d}, pings, {b->id()})), (QStringList{"D"}));
    EXPECT_TRUE(fallbackOrder(*current, {current}, {}, {}).empty());
}

TEST(FallbackOrder, ServersWithoutFlagsAreNotTheSameCountry)
{
    const auto current = tcp("X");
    const auto flagged = tcp("B", kDe);
    const auto plain = tcp("C");
    const std::map<QString, int> pings = {{flagged->id(), 10}, {plain->id(), 20}};
    EXPECT_EQ(names(fallbackOrder(*current, {plain, flagged}, pings, {})), (QStringList{"B", "C"}));
}
