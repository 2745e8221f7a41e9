#include "app/links/links.h"

#include <gtest/gtest.h>

#include "tests/app/link_fixtures.h"

using namespace tovra;
using tovra::test::base64Of;
using tovra::test::compact;

namespace {

const QString kLinks[] = {
    QStringLiteral("vless://id@one.example:443?security=tls#One"),
    QStringLiteral("trojan://pw@two.example#Two"),
    QStringLiteral("hy2://a@three.example:443,5000-6000#Three"),
};

QStringList linksOf(const std::vector<ServerPtr>& servers)
{
    QStringList links;
    for (const ServerPtr& server : servers)
        links.append(server->link);
    return links;
}

QStringList namesOf(const std::vector<ServerPtr>& servers)
{
    QStringList names;
    for (const ServerPtr& server : servers)
        names.append(server->name);
    return names;
}

QString withLineBreaks(const QString& text, int every)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); i += every)
        out += text.mid(i, every) + QStringLiteral("\r\n");
    return out;
}

}  // namespace

TEST(SubscriptionBody, LinesInAllThreeFormsGiveTheSameServers)
{
    // The comment's runs of "?" and "~" make the base64 text hold "/" and "+" at any alignment.
    const QString comment =
        QStringLiteral("# ") + QString(12, QLatin1Char('?')) + QString(12, QLatin1Char('~'));
    const QString plain = QStringLiteral("\r\n  ") + kLinks[0] + QStringLiteral("\r\n\r\n") + comment +
                          QStringLiteral("\r\n") + kLinks[1] + QStringLiteral("\rnot a link\n") + kLinks[2] +
                          QStringLiteral("\n");
    const QStringList expected = {kLinks[0], kLinks[1], kLinks[2]};
    const QString unpadded = base64Of(plain, QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals);
    const QString urlSafe = base64Of(plain, QByteArray::Base64UrlEncoding);
    ASSERT_TRUE(urlSafe.contains(QLatin1Char('-')) && urlSafe.contains(QLatin1Char('_')));
    const struct
    {
        const char* what;
        QString body;
    } bodies[] = {
        {"plain with CR LF, blank and comment lines", plain},
        {"base64 padded", base64Of(plain)},
        {"base64 without padding, broken into lines", withLineBreaks(unpadded, 76)},
        {"URL-safe base64", QStringLiteral("\n") + urlSafe + QStringLiteral("\n")},
    };
    for (const auto& b : bodies)
        EXPECT_EQ(linksOf(parseSubscriptionBody(b.body)), expected) << b.what;
}

// Long bodies are parsed on several threads: the result must be the servers of the lines, in their order,
// with the unusable lines left out, whatever slice each line fell into.
TEST(SubscriptionBody, LongBodiesGiveTheServersOfTheirLinesInOrder)
{
    QStringList lines;
    QStringList expected;
    for (int i = 0; i < 9000; ++i) {
        const QString link = i % 7 == 3 ? QStringLiteral("not a link %1").arg(i)
                                        : QStringLiteral("trojan://pw%1@h%1.example:443#S%1").arg(i);
        lines.append(link);
        if (i % 7 != 3)
            expected.append(link);
    }
    const auto servers = parseSubscriptionBody(lines.join(QStringLiteral("\r\n")));
    EXPECT_EQ(linksOf(servers), expected);
    ASSERT_FALSE(servers.empty());
    EXPECT_EQ(servers.back()->name, QStringLiteral("S8999"));
}

TEST(SubscriptionBody, NothingUsableGivesAnEmptyList)
{
    for (const char* body : {"", "  \n ", "hello world", "{}", "[]",
                             "{\"outbounds\":[{\"protocol\":\"freedom\"}]}", "[1, 2, 3]", "{not json"})
        EXPECT_TRUE(parseSubscriptionBody(QString::fromUtf8(body)).empty()) << body;
}

TEST(SubscriptionBody, Base64OfEngineJsonIsImportedAsJson)
{
    const QString json = QStringLiteral(
        R"({"remarks":"Germany","outbounds":[{"protocol":"socks","settings":{"address":"s.example","port":1080}}]})");
    EXPECT_EQ(namesOf(parseSubscriptionBody(base64Of(json))), QStringList{QStringLiteral("Germany")});
    EXPECT_EQ(namesOf(parseSubscriptionBody(QStringLiteral("\n ") + json)),
              QStringList{QStringLiteral("Germany")});
}

TEST(EngineJson, PicksTheProxyOutboundAndNamesNamelessConfigurations)
{
    const QString single = QStringLiteral(R"({"outbounds":[
        {"tag":"direct","protocol":"freedom"},
        {"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"v.example","port":443,"users":[]}]}}]})");
    const auto servers = parseSubscriptionBody(single);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]->name, QStringLiteral("Сервер 1"));
    EXPECT_EQ(servers[0]->protocol, QStringLiteral("vless"));
    EXPECT_EQ(servers[0]->address, QStringLiteral("v.example"));
    EXPECT_EQ(servers[0]->port, 443);
    EXPECT_TRUE(servers[0]->deps.empty());

    const QString list = QStringLiteral(R"([
        {"remarks":"  ","outbounds":[{"protocol":"trojan","settings":{"servers":[{"address":"a.example","port":1}]}}]},
        {"remarks":"only direct","outbounds":[{"protocol":"freedom"},{"protocol":"blackhole"},{"protocol":"dns"}]},
        "not a configuration",
        {"remarks":" Spaced ","outbounds":[{"protocol":"loopback"},
                                          {"tag":"x","protocol":"vmess","settings":{"vnext":[{"address":"c.example","port":"443"}]}}]},
        {"outbounds":null},
        {"outbounds":[{"protocol":"socks","settings":{"address":"e.example","port":0}}]},
        {"outbounds":[{"protocol":"hysteria","settings":{"version":2,"address":"f.example","port":8443}}]}])");
    const auto many = _parseXrayJson(list);
    EXPECT_EQ(namesOf(many), (QStringList{"Сервер 1", " Spaced ", "Сервер 6"}));
    ASSERT_EQ(many.size(), 3u);
    EXPECT_EQ(many[1]->port, 443);
    EXPECT_EQ(
        many[1]->outbound.dump(),
        compact(
            R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"c.example","port":"443"}]}})"));
    EXPECT_EQ(many[2]->address, QStringLiteral("f.example"));
    EXPECT_EQ(many[2]->port, 8443);
}

TEST(EngineJson, DependencyChainsFollowProxySettingsAndDialerProxyWithoutLooping)
{
    const QString config = QStringLiteral(R"({"outbounds":[
        {"tag":"unused","protocol":"freedom"},
        {"tag":"third","protocol":"socks","settings":{"address":"t.example","port":3},
         "streamSettings":{"sockopt":{"dialerProxy":"proxy"}}},
        {"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"p.example","port":1}]},
         "proxySettings":{"tag":"missing"},"streamSettings":{"sockopt":{"dialerProxy":"second"}}},
        {"tag":"second","protocol":"trojan","settings":{"servers":[{"address":"s.example","port":2}]},
         "proxySettings":{"tag":"third"},"streamSettings":{"sockopt":{"dialerProxy":"third"}}}]})");
    const auto servers = _parseXrayJson(config);
    ASSERT_EQ(servers.size(), 1u);
    const Server& server = *servers[0];
    EXPECT_EQ(server.address, QStringLiteral("p.example"));
    ASSERT_EQ(server.deps.size(), 2u);
    EXPECT_EQ(server.deps[0].at("tag"), "second");
    EXPECT_EQ(server.deps[1].at("tag"), "third");

    // The stored link holds the chain, proxy first, and rebuilds the same server.
    const auto rebuilt = Server::parse(server.link);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->link, server.link);
    EXPECT_EQ(rebuilt->outbound.dump(), server.outbound.dump());
    ASSERT_EQ(rebuilt->deps.size(), 2u);
    EXPECT_EQ(rebuilt->deps[1].dump(), server.deps[1].dump());
}

TEST(EngineJson, LongChainsAreFollowedToTheEnd)
{
    Json outbounds = Json::array();
    const int length = 1000;
    for (int i = 0; i < length; ++i) {
        outbounds.push_back({{"tag", i == 0 ? std::string("proxy") : "hop" + std::to_string(i)},
                             {"protocol", "socks"},
                             {"settings", {{"address", "h.example"}, {"port", 1}}},
                             {"proxySettings", {{"tag", "hop" + std::to_string(i + 1)}}}});
    }
    const auto servers = _parseXrayJson(QString::fromStdString(Json{{"outbounds", outbounds}}.dump()));
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]->deps.size(), static_cast<std::size_t>(length - 1));
    EXPECT_EQ(servers[0]->deps.back().at("tag"), "hop" + std::to_string(length - 1));
}

TEST(EngineJson, ObjectsWithHugeMemberCountsAreRefusedNotReadForMinutes)
{
    auto withMembers = [](int count) {
        QString text = QStringLiteral(
            R"({"outbounds":[{"protocol":"socks","settings":{"address":"a.example","port":1}}])");
        for (int i = 0; i < count; ++i)
            text += QStringLiteral(",\"k%1\":0").arg(i);
        return text + QLatin1Char('}');
    };
    EXPECT_EQ(parseSubscriptionBody(withMembers(100)).size(), 1u);
    EXPECT_TRUE(parseSubscriptionBody(withMembers(20000)).empty());
}

TEST(EngineJson, AllowInsecureIsRemovedEverywhere)
{
    const QString config = QStringLiteral(R"({"outbounds":[
        {"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"p.example","port":1}]},
         "streamSettings":{"security":"tls","tlsSettings":{"serverName":"p.example","allowInsecure":true},
                           "sockopt":{"dialerProxy":"next"}}},
        {"tag":"next","protocol":"trojan","settings":{"servers":[{"address":"n.example","port":2}]},
         "streamSettings":{"tlsSettings":{"allowInsecure":true,"fingerprint":"chrome"}}}]})");
    const auto servers = _parseXrayJson(config);
    ASSERT_EQ(servers.size(), 1u);
    const Server& server = *servers[0];
    EXPECT_EQ(
        server.outbound.at("streamSettings").dump(),
        compact(
            R"({"security":"tls","tlsSettings":{"serverName":"p.example"},"sockopt":{"dialerProxy":"next"}})"));
    ASSERT_EQ(server.deps.size(), 1u);
    EXPECT_EQ(server.deps[0].at("streamSettings").dump(),
              compact(R"({"tlsSettings":{"fingerprint":"chrome"}})"));
    EXPECT_FALSE(server.link.contains(QStringLiteral("allowInsecure")));
    EXPECT_TRUE(server.link.startsWith(
        QStringLiteral(R"(xray-json:{"name":"Сервер 1","outbounds":[{"tag":"proxy",)")));
}

TEST(EngineJson, WrongShapesInsideValidJsonAreErrors)
{
    for (const char* body :
         {R"({"outbounds":{"protocol":"vless"}})",
          R"({"remarks":5,"outbounds":[{"protocol":"socks","settings":{"address":"h.example","port":1}}]})",
          R"({"outbounds":[{"protocol":7,"settings":{"address":"h.example","port":1}}]})"})
        EXPECT_THROW(parseSubscriptionBody(QString::fromUtf8(body)), JsonFormatError) << body;
}

TEST(FromOutbounds, TakesAddressAndPortFromTheFirstServerEntry)
{
    const struct
    {
        const char* what;
        const char* outbound;
        QString address;
        int port;
    } cases[] = {
        {"vnext", R"({"protocol":"vless","settings":{"vnext":[{"address":"v.example","port":1}]}})",
         "v.example", 1},
        {"servers win over vnext",
         R"({"protocol":"x","settings":{"vnext":[{"address":"v.example","port":1}],"servers":[{"address":"s.example","port":2}]}})",
         "s.example", 2},
        {"settings itself", R"({"protocol":"socks","settings":{"address":"d.example","port":3}})",
         "d.example", 3},
        {"empty lists fall back to settings",
         R"({"protocol":"socks","settings":{"vnext":[],"servers":[],"address":"d.example","port":"4"}})",
         "d.example", 4},
        {"port as text",
         R"({"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":"443"}]}})", "v.example",
         443},
        {"no settings", R"({"protocol":"vless"})", "", 0},
        {"port not a number", R"({"protocol":"socks","settings":{"address":"d.example","port":"x"}})", "", 0},
        {"no address", R"({"protocol":"socks","settings":{"port":3}})", "", 0},
        {"null address", R"({"protocol":"socks","settings":{"address":null,"port":3}})", "", 0},
        {"port beyond 65535", R"({"protocol":"socks","settings":{"address":"d.example","port":70000}})", "",
         0},
    };
    for (const auto& c : cases) {
        const auto server = Server::fromOutbounds(QStringLiteral("N"), {Json::parse(c.outbound)});
        if (c.port == 0) {
            EXPECT_EQ(server, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(server, nullptr) << c.what;
        EXPECT_EQ(server->address, c.address) << c.what;
        EXPECT_EQ(server->port, c.port) << c.what;
        EXPECT_EQ(server->outbound.at("tag"), "proxy") << c.what;
    }
    EXPECT_EQ(Server::fromOutbounds(QStringLiteral("N"), {}), nullptr);
}

TEST(FromOutbounds, KeepsAGivenLinkAndTheDepsTags)
{
    const std::vector<Json> outbounds = {
        Json::parse(R"({"tag":"mine","protocol":"socks","settings":{"address":"d.example","port":3}})"),
        Json::parse(R"({"tag":"dep","protocol":"freedom"})")};
    const auto server =
        Server::fromOutbounds(QStringLiteral("N"), outbounds, QStringLiteral("xray-json:given"));
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->link, QStringLiteral("xray-json:given"));
    EXPECT_EQ(server->outbound.dump(),
              compact(R"({"tag":"proxy","protocol":"socks","settings":{"address":"d.example","port":3}})"));
    EXPECT_EQ(server->deps[0].dump(), compact(R"({"tag":"dep","protocol":"freedom"})"));

    const auto stored = Server::fromOutbounds(QStringLiteral("Имя"), outbounds);
    EXPECT_EQ(
        stored->link,
        QStringLiteral(
            R"(xray-json:{"name":"Имя","outbounds":[{"tag":"mine","protocol":"socks","settings":{"address":"d.example","port":3}},{"tag":"dep","protocol":"freedom"}]})"));
}

TEST(Base64Text, AcceptsEitherAlphabetAndMissingPadding)
{
    EXPECT_EQ(_b64(QStringLiteral(" Pz8/fn5+ \n")), QStringLiteral("???~~~"));
    EXPECT_EQ(_b64(QStringLiteral("Pz8_fn5-")), QStringLiteral("???~~~"));
    EXPECT_EQ(_b64(QStringLiteral("aA")), QStringLiteral("h"));
    EXPECT_EQ(_b64(QStringLiteral("aGk=")), QStringLiteral("hi"));
    EXPECT_EQ(_b64(QStringLiteral("/w")), QString(QChar(0xFFFD)));
    for (const char* bad : {"a", "aGk=a", "a===", "a*b=",
                            "0J/Q"
                            "\xd0\x9f"})
        EXPECT_THROW(_b64(QString::fromUtf8(bad)), std::invalid_argument) << bad;
}

TEST(IsTovraSub, ComparesTheHostOnly)
{
    const QString host = QStringLiteral("sub.tovra.example");
    EXPECT_TRUE(isTovraSub(QStringLiteral("https://sub.tovra.example/s/abc"), host));
    EXPECT_TRUE(isTovraSub(QStringLiteral("https://SUB.tovra.example:8443/s/abc"), host));
    EXPECT_FALSE(isTovraSub(QStringLiteral("https://other.example/s/abc"), host));
    EXPECT_FALSE(isTovraSub(QStringLiteral("https://sub.tovra.example.evil.example/s/abc"), host));
    EXPECT_FALSE(isTovraSub(QStringLiteral("not a url"), host));
    EXPECT_FALSE(isTovraSub(std::nullopt, host));
    EXPECT_EQ(isTovraSub(QStringLiteral("https://") + brand().subHost + QStringLiteral("/x")), true);
}
