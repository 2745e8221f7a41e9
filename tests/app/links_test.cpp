#include "app/links/links.h"

#include <gtest/gtest.h>

#include "tests/app/link_fixtures.h"

using namespace tovra;
using tovra::test::base64Of;
using tovra::test::compact;
using tovra::test::kFragment;
using tovra::test::outboundOf;

namespace {

struct LinkCase
{
    const char* what;
    QString link;
    std::string outbound;  // JSON, or "null" for a rejected link
};

void expectOutbounds(const std::vector<LinkCase>& cases)
{
    for (const LinkCase& c : cases)
        EXPECT_EQ(outboundOf(c.link), compact(c.outbound)) << c.what << "\n" << c.link.toStdString();
}

std::string vless(const std::string& users, const std::string& stream,
                  const std::string& address = "h.example", int port = 443)
{
    return R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":")" + address +
           R"(","port":)" + std::to_string(port) + R"(,"users":[)" + users + R"(]}]},"streamSettings":)" +
           stream + "}";
}

const std::string kUser = R"({"id":"id","encryption":"none"})";

}  // namespace

TEST(VlessLink, DefaultsAndOptions)
{
    expectOutbounds({
        {"no port, no query", QStringLiteral("vless://id@h.example"),
         vless(kUser, R"({"network":"tcp","security":"none"})")},
        {"flow and encryption",
         QStringLiteral("vless://id@h.example:8443?flow=xtls-rprx-vision&encryption=zero"),
         vless(R"({"id":"id","encryption":"zero","flow":"xtls-rprx-vision"})",
               R"({"network":"tcp","security":"none"})", "h.example", 8443)},
        {"empty flow is left out", QStringLiteral("vless://id@h.example?flow="),
         vless(kUser, R"({"network":"tcp","security":"none"})")},
        {"reality without sni", QStringLiteral("vless://id@h.example?security=reality&pbk=PK&sid=01"),
         vless(kUser, R"({"network":"tcp","security":"reality","realitySettings":{"serverName":"",
               "fingerprint":"chrome","publicKey":"PK","shortId":"01","spiderX":""},"finalmask":)" +
                          kFragment + "}")},
        {"reality with pqv",
         QStringLiteral("vless://id@h.example?security=reality&sni=s.example&fp=firefox&spx=%2F&pqv=MLD"),
         vless(kUser, R"({"network":"tcp","security":"reality","realitySettings":{"serverName":"s.example",
               "fingerprint":"firefox","publicKey":"","shortId":"","spiderX":"/","mldsa65Verify":"MLD"},
               "finalmask":)" +
                          kFragment + "}")},
        {"percent-encoded user id", QStringLiteral("vless://a%2Db@H.Example"),
         vless(R"({"id":"a-b","encryption":"none"})", R"({"network":"tcp","security":"none"})")},
        {"IPv6 host", QStringLiteral("vless://id@[2001:DB8::1]:443"),
         vless(kUser, R"({"network":"tcp","security":"none"})", "2001:db8::1")},
        {"no user id", QStringLiteral("vless://h.example:443"), "null"},
        {"no host", QStringLiteral("vless://id@:443"), "null"},
        {"port not a number", QStringLiteral("vless://id@h.example:44x"), "null"},
        {"port beyond 65535", QStringLiteral("vless://id@h.example:65536"), "null"},
        {"bad escape in the query", QStringLiteral("vless://id@h.example?type=%zz"), "null"},
    });
}

TEST(StreamSettings, NetworkAndSecurityNormalisation)
{
    expectOutbounds({
        {"splithttp is xhttp", QStringLiteral("vless://id@h.example?type=splithttp"),
         vless(kUser, R"({"network":"xhttp","security":"none","xhttpSettings":{"path":"/"}})")},
        {"h2 falls back to tcp", QStringLiteral("vless://id@h.example?type=h2"),
         vless(kUser, R"({"network":"tcp","security":"none"})")},
        {"http falls back to tcp", QStringLiteral("vless://id@h.example?type=http"),
         vless(kUser, R"({"network":"tcp","security":"none"})")},
        {"raw is tcp", QStringLiteral("vless://id@h.example?type=raw"),
         vless(kUser, R"({"network":"tcp","security":"none"})")},
        {"leading run of letters and digits, lower-cased",
         QStringLiteral("vless://id@h.example?type=WS%2Btls"),
         vless(kUser, R"({"network":"ws","security":"none","wsSettings":{"path":"/"}})")},
        {"security TLS1.3 reads as tls", QStringLiteral("vless://id@h.example?security=TLS1.3"),
         vless(kUser, R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"h.example",
               "fingerprint":"chrome"},"finalmask":)" +
                          kFragment + "}")},
        {"unknown security is none", QStringLiteral("vless://id@h.example?security=xtls"),
         vless(kUser, R"({"network":"tcp","security":"none"})")},
    });
}

TEST(StreamSettings, TlsServerNameAlpnAndPinning)
{
    expectOutbounds({
        {"host header as server name",
         QStringLiteral("vless://id@h.example?security=tls&host=cdn.example&type=ws&alpn=h2,http/1.1"),
         vless(kUser, R"({"network":"ws","security":"tls","tlsSettings":{"serverName":"cdn.example",
               "fingerprint":"chrome","alpn":["h2","http/1.1"]},"wsSettings":{"path":"/","host":"cdn.example"},
               "finalmask":)" +
                          kFragment + "}")},
        {"sni present but empty stays empty",
         QStringLiteral("vless://id@h.example?security=tls&sni=&host=cdn.example"),
         vless(kUser,
               R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"","fingerprint":"chrome"},
               "finalmask":)" +
                   kFragment + "}")},
        {"pcs pin without colons and vcn",
         QStringLiteral("vless://id@h.example?security=tls&pcs=AB:CD&pinSHA256=EF&vcn=n.example"),
         vless(kUser, R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"h.example",
               "fingerprint":"chrome","pinnedPeerCertSha256":"ABCD","verifyPeerCertByName":"n.example"},
               "finalmask":)" +
                          kFragment + "}")},
        {"lower-case pin name", QStringLiteral("vless://id@h.example?security=tls&pinsha256=01:02"),
         vless(kUser, R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"h.example",
               "fingerprint":"chrome","pinnedPeerCertSha256":"0102"},"finalmask":)" +
                          kFragment + "}")},
    });
}

TEST(StreamSettings, TransportMembers)
{
    expectOutbounds({
        {"ws without path", QStringLiteral("vless://id@h.example?type=ws"),
         vless(kUser, R"({"network":"ws","security":"none","wsSettings":{"path":"/"}})")},
        {"form decoding of path", QStringLiteral("vless://id@h.example?type=ws&path=%2Fa+b"),
         vless(kUser, R"({"network":"ws","security":"none","wsSettings":{"path":"/a b"}})")},
        {"grpc without serviceName or path", QStringLiteral("vless://id@h.example?type=grpc"),
         vless(
             kUser,
             R"({"network":"grpc","security":"none","grpcSettings":{"serviceName":"","multiMode":false}})")},
        {"grpc multi with authority",
         QStringLiteral("vless://id@h.example?type=grpc&path=p&mode=multi&authority=a.example"),
         vless(kUser,
               R"({"network":"grpc","security":"none","grpcSettings":{"serviceName":"p","multiMode":true,
               "authority":"a.example"}})")},
        {"grpc serviceName wins over path",
         QStringLiteral("vless://id@h.example?type=grpc&path=p&serviceName=s"),
         vless(
             kUser,
             R"({"network":"grpc","security":"none","grpcSettings":{"serviceName":"s","multiMode":false}})")},
        {"tcp with http header",
         QStringLiteral("vless://id@h.example?headerType=http&host=a.example,b.example&path=%2Fp"),
         vless(kUser, R"({"network":"tcp","security":"none","tcpSettings":{"header":{"type":"http",
               "request":{"path":["/p"],"headers":{"Host":["a.example","b.example"]}}}}})")},
        {"tcp http header without host", QStringLiteral("vless://id@h.example?headerType=http"),
         vless(kUser, R"({"network":"tcp","security":"none","tcpSettings":{"header":{"type":"http",
               "request":{"path":["/"]}}}})")},
        {"xhttp with extra",
         QStringLiteral(
             "vless://id@h.example?type=xhttp&path=%2Fx&host=c.example&mode=auto&extra=%7B%22a%22%3A1%7D"),
         vless(kUser, R"({"network":"xhttp","security":"none","xhttpSettings":{"path":"/x","host":"c.example",
               "mode":"auto","extra":{"a":1}}})")},
        {"unreadable extra is dropped", QStringLiteral("vless://id@h.example?type=xhttp&extra=%7Bnope"),
         vless(kUser, R"({"network":"xhttp","security":"none","xhttpSettings":{"path":"/"}})")},
        {"httpupgrade", QStringLiteral("vless://id@h.example?type=httpupgrade&path=%2Fu&host=c.example"),
         vless(kUser, R"({"network":"httpupgrade","security":"none","httpupgradeSettings":{"path":"/u",
               "host":"c.example"}})")},
        {"kcp has no fragment mask",
         QStringLiteral("vless://id@h.example?type=kcp&security=tls&seed=s&headerType=wechat-video"),
         vless(kUser, R"({"network":"kcp","security":"tls","tlsSettings":{"serverName":"h.example",
               "fingerprint":"chrome"},"kcpSettings":{"header":{"type":"wechat-video"},"seed":"s"}})")},
        {"kcp defaults", QStringLiteral("vless://id@h.example?type=kcp"),
         vless(kUser, R"({"network":"kcp","security":"none","kcpSettings":{"header":{"type":"none"}}})")},
    });
}

TEST(TrojanLink, DefaultsToTlsAndKeepsOptions)
{
    expectOutbounds({
        {"no query", QStringLiteral("trojan://pw@t.example"),
         R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"t.example","port":443,
            "password":"pw"}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{
            "serverName":"t.example","fingerprint":"chrome"},"finalmask":)" +
             kFragment + "}}"},
        {"security none, flow, encoded password",
         QStringLiteral("trojan://p%40ss@t.example:8443?security=none&flow=f#T"),
         R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"t.example","port":8443,
            "password":"p@ss","flow":"f"}]},"streamSettings":{"network":"tcp","security":"none"}})"},
        {"no password", QStringLiteral("trojan://t.example:443"), "null"},
    });
}

TEST(VmessLink, ObjectMembersBecomeTheOutbound)
{
    const QString ws = base64Of(QStringLiteral(
        R"({"v":"2","ps":"VM","add":"v.example","port":"443","id":"uuid","aid":"0","scy":"","net":"ws",
            "type":"none","host":"cdn.example","path":"/ws","tls":"tls","sni":"","alpn":"h2"})"));
    const QString grpc = base64Of(
        QStringLiteral(
            R"({"add":"v.example","port":8443,"id":"u","aid":"abc","tls":"reality","net":"grpc","path":"svc",
            "scy":"aes-128-gcm","type":"http"})"),
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    expectOutbounds({
        {"ws with tls", QStringLiteral("vmess://") + ws,
         R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":443,
            "users":[{"id":"uuid","security":"auto","alterId":0}]}]},"streamSettings":{"network":"ws",
            "security":"tls","tlsSettings":{"serverName":"cdn.example","fingerprint":"chrome","alpn":["h2"]},
            "wsSettings":{"path":"/ws","host":"cdn.example"},"finalmask":)" +
             kFragment + "}}"},
        {"grpc path as service name, numeric port, reality is none", QStringLiteral("vmess://") + grpc,
         R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":8443,
            "users":[{"id":"u","security":"aes-128-gcm","alterId":0}]}]},"streamSettings":{"network":"grpc",
            "security":"none","grpcSettings":{"serviceName":"svc","multiMode":false}}})"},
    });
    EXPECT_EQ(Server::parse(QStringLiteral("vmess://") + ws)->name, QStringLiteral("VM"));
    EXPECT_EQ(Server::parse(QStringLiteral("vmess://") + grpc)->name, QStringLiteral("v.example"));
}

TEST(VmessLink, Rejections)
{
    const struct
    {
        const char* what;
        QString link;
    } cases[] = {
        {"port 0",
         QStringLiteral("vmess://") + base64Of(QStringLiteral(R"({"add":"v.example","port":"0","id":"u"})"))},
        {"no port", QStringLiteral("vmess://") + base64Of(QStringLiteral(R"({"add":"v.example","id":"u"})"))},
        {"port not a number",
         QStringLiteral("vmess://") + base64Of(QStringLiteral(R"({"add":"v.example","port":"x"})"))},
        {"empty address", QStringLiteral("vmess://") + base64Of(QStringLiteral(R"({"add":"","port":443})"))},
        {"a list, not an object",
         QStringLiteral("vmess://") + base64Of(QStringLiteral(R"([{"add":"v.example"}])"))},
        {"a name after the base64", QStringLiteral("vmess://") +
                                        base64Of(QStringLiteral(R"({"add":"v.example","port":443})")) +
                                        "#name"},
        {"not base64", QStringLiteral("vmess://*not*base64*")},
        {"not JSON", QStringLiteral("vmess://") + base64Of(QStringLiteral("add=v.example"))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Server::parse(c.link), nullptr) << c.what;
}

TEST(ShadowsocksLink, AllThreeFormsGiveTheSameOutbound)
{
    const std::string expected = compact(
        R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"ss.example","port":8388,
            "method":"chacha20-ietf-poly1305","password":"pa ss/1:x"}]}})");
    const QString sip002 = base64Of(QStringLiteral("chacha20-ietf-poly1305:pa ss/1:x"),
                                    QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    const QString credentials = base64Of(QStringLiteral("chacha20-ietf-poly1305:pa ss/1:x"));
    const QString legacy = base64Of(QStringLiteral("chacha20-ietf-poly1305:pa ss/1:x@ss.example:8388"));
    const QString links[] = {
        QStringLiteral("ss://") + sip002 + QStringLiteral("@ss.example:8388#SS"),
        QStringLiteral("ss://") + credentials + QStringLiteral("@SS.example:8388/?type=tcp#SS"),
        QStringLiteral("ss://chacha20-ietf-poly1305:pa%20ss%2F1:x@ss.example:8388#SS"),
        QStringLiteral("ss://") + legacy + QStringLiteral("#SS"),
    };
    for (const QString& link : links) {
        EXPECT_EQ(outboundOf(link), expected) << link.toStdString();
        EXPECT_EQ(Server::parse(link)->name, QStringLiteral("SS"));
    }
    EXPECT_EQ(Server::parse(QStringLiteral("ss://") + legacy)->name, QStringLiteral("ss.example"));
}

TEST(ShadowsocksLink, Rejections)
{
    const QString credentials = base64Of(QStringLiteral("aes-256-gcm:pw"));
    const struct
    {
        const char* what;
        QString link;
    } cases[] = {
        {"plugin",
         QStringLiteral("ss://") + credentials + QStringLiteral("@s.example:8388?plugin=obfs-local")},
        {"no explicit port", QStringLiteral("ss://") + credentials + QStringLiteral("@s.example")},
        {"no method separator",
         QStringLiteral("ss://") + base64Of(QStringLiteral("aes-256-gcm")) + "@s.example:1"},
        {"legacy form without @", QStringLiteral("ss://") + base64Of(QStringLiteral("aes-256-gcm:pw"))},
        {"bad escape in the name",
         QStringLiteral("ss://") + credentials + QStringLiteral("@s.example:8388#%zz")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Server::parse(c.link), nullptr) << c.what;
    EXPECT_NE(
        Server::parse(QStringLiteral("ss://") + credentials + QStringLiteral("@s.example:8388?plugin=")),
        nullptr);
}

TEST(SocksLink, Base64AndPlainCredentialsGiveTheSameUser)
{
    const std::string withUser =
        compact(R"({"tag":"proxy","protocol":"socks","settings":{"address":"s.example",
        "port":1081,"user":"user","pass":"p:w"}})");
    expectOutbounds({
        {"base64", QStringLiteral("socks://") + base64Of(QStringLiteral("user:p:w")) + "@s.example:1081",
         withUser},
        {"base64 url-safe unpadded", QStringLiteral("socks5://dXNlcjpwOnc@s.example:1081"), withUser},
        {"plain", QStringLiteral("socks5://user:p%3Aw@s.example:1081"), withUser},
        {"no credentials, default port", QStringLiteral("socks://s.example"),
         R"({"tag":"proxy","protocol":"socks","settings":{"address":"s.example","port":1080}})"},
        {"user only, not base64 text", QStringLiteral("socks://user@s.example"),
         R"({"tag":"proxy","protocol":"socks","settings":{"address":"s.example","port":1080,"user":"user"}})"},
        {"bad escape", QStringLiteral("socks://us%zz@s.example"), "null"},
        {"no host", QStringLiteral("socks://user:pw@"), "null"},
    });
}

namespace {

const std::string kQuic =
    R"({"congestion":"bbr","bbrProfile":"standard","maxIdleTimeout":30,"keepAlivePeriod":15,
    "initStreamReceiveWindow":8388608,"maxStreamReceiveWindow":16777216,"initConnectionReceiveWindow":20971520,
    "maxConnectionReceiveWindow":41943040})";

std::string hysteria(const std::string& address, int port, const std::string& auth, const std::string& tls,
                     const std::string& udp = "")
{
    return R"({"tag":"proxy","protocol":"hysteria","settings":{"version":2,"address":")" + address +
           R"(","port":)" + std::to_string(port) +
           R"(},"streamSettings":{"network":"hysteria","hysteriaSettings":{"version":2,
           "auth":")" +
           auth + R"("},"security":"tls","tlsSettings":)" + tls + R"(,"finalmask":{"quicParams":)" + kQuic +
           (udp.empty() ? "" : R"(,"udp":)" + udp) + "}}}";
}

}  // namespace

TEST(Hysteria2Link, PortListsObfuscationAndHosts)
{
    expectOutbounds({
        {"one port, no query", QStringLiteral("hy2://auth@h.example"),
         hysteria("h.example", 443, "auth", R"({"serverName":"h.example","alpn":["h3"]})")},
        {"salamander, sni, alpn, pin; host case kept",
         QStringLiteral("hysteria2://a%3Ab@H.example:8443/"
                        "?obfs=salamander&obfs-password=pw&sni=s.example&alpn=h3,h2&pinSHA256=AA:BB#Hy"),
         hysteria("H.example", 8443, "a:b",
                  R"({"serverName":"s.example","alpn":["h3","h2"],"pinnedPeerCertSha256":"AABB"})",
                  R"([{"type":"salamander","settings":{"password":"pw"}}])")},
        {"port list", QStringLiteral("hy2://a@h.example:443,20000-30000?mport=443"),
         hysteria(
             "h.example", 443, "a", R"({"serverName":"h.example","alpn":["h3"]})",
             R"([{"type":"udphop","settings":{"mode":"intervalRemote","interval":"10-30","remotePorts":"443,20000-30000"}}])")},
        {"range first: its lower bound; both udp entries",
         QStringLiteral("hy2://a@h.example:20000-30000/?obfs=salamander"),
         hysteria("h.example", 20000, "a", R"({"serverName":"h.example","alpn":["h3"]})",
                  R"([{"type":"salamander","settings":{"password":""}},{"type":"udphop","settings":{
                      "mode":"intervalRemote","interval":"10-30","remotePorts":"20000-30000"}}])")},
        {"mport adds hopping to one port", QStringLiteral("hy2://a@h.example:443?mport=8443"),
         hysteria(
             "h.example", 443, "a", R"({"serverName":"h.example","alpn":["h3"]})",
             R"([{"type":"udphop","settings":{"mode":"intervalRemote","interval":"10-30","remotePorts":"443,8443"}}])")},
        {"IPv6 host", QStringLiteral("hy2://a@[2001:db8::1]:443"),
         hysteria("2001:db8::1", 443, "a", R"({"serverName":"2001:db8::1","alpn":["h3"]})")},
        {"empty auth", QStringLiteral("hy2://@h.example:443"),
         hysteria("h.example", 443, "", R"({"serverName":"h.example","alpn":["h3"]})")},
        {"capital scheme", QStringLiteral("HY2://a@h.example"), "null"},
        {"no at sign", QStringLiteral("hy2://h.example:443"), "null"},
        {"bad escape in auth", QStringLiteral("hy2://a%zz@h.example"), "null"},
        {"port beyond 65535", QStringLiteral("hy2://a@h.example:70000"), "null"},
    });
}

TEST(ShareLink, ServerFieldsPerScheme)
{
    const struct
    {
        QString link;
        QString name, protocol, address;
        int port;
    } cases[] = {
        {QStringLiteral("  vless://id@Host.Example:1#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt \r\n"),
         QStringLiteral("🇩🇪 Frankfurt"), QStringLiteral("vless"), QStringLiteral("host.example"), 1},
        {QStringLiteral("VLESS://id@h.example#bad%zzescape"), QStringLiteral("bad%zzescape"),
         QStringLiteral("vless"), QStringLiteral("h.example"), 443},
        {QStringLiteral("trojan://pw@t.example"), QStringLiteral("t.example"), QStringLiteral("trojan"),
         QStringLiteral("t.example"), 443},
        {QStringLiteral("socks5://s.example:9#S"), QStringLiteral("S"), QStringLiteral("socks"),
         QStringLiteral("s.example"), 9},
        {QStringLiteral("hy2://a@H.example:5,6#%D0%A5"), QStringLiteral("Х"), QStringLiteral("hysteria"),
         QStringLiteral("H.example"), 5},
    };
    for (const auto& c : cases) {
        const auto server = Server::parse(c.link);
        ASSERT_NE(server, nullptr) << c.link.toStdString();
        EXPECT_EQ(server->link, c.link.trimmed());
        EXPECT_EQ(server->name, c.name);
        EXPECT_EQ(server->protocol, c.protocol);
        EXPECT_EQ(server->address, c.address);
        EXPECT_EQ(server->port, c.port);
        EXPECT_TRUE(server->deps.empty());
    }
}

TEST(ShareLink, TextsThatGiveNoServer)
{
    for (const char* text :
         {"", "   ", "# comment", "http://h.example/sub", "vless:/id@h.example", "xray-json:", "xray-json:{}",
          "xray-json:{\"outbounds\":{}}", "xray-json:[]", "Xray-json:{\"outbounds\":[]}",
          "xray-json:{\"outbounds\":[1]}", "xray-json:{\"name\":1,\"outbounds\":[]}"})
        EXPECT_EQ(Server::parse(QString::fromUtf8(text)), nullptr) << text;
}

TEST(XrayJsonLink, RebuildsTheServerAndKeepsTheLink)
{
    const QString link = QStringLiteral(
        R"(xray-json:{"name":"Chain","outbounds":[{"tag":"a","protocol":"vless","settings":{"vnext":[{"address":"v.example","port":443}]}},{"tag":"b","protocol":"freedom"}]})");
    const auto server = Server::parse(QStringLiteral("  ") + link);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->link, link);
    EXPECT_EQ(server->name, QStringLiteral("Chain"));
    EXPECT_EQ(server->protocol, QStringLiteral("vless"));
    EXPECT_EQ(
        server->outbound.dump(),
        compact(
            R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"v.example","port":443}]}})"));
    ASSERT_EQ(server->deps.size(), 1u);
    EXPECT_EQ(server->deps[0].dump(), compact(R"({"tag":"b","protocol":"freedom"})"));

    const auto nameless = Server::parse(QStringLiteral(
        R"(xray-json:{"outbounds":[{"protocol":"socks","settings":{"address":"s.example","port":1080}}]})"));
    ASSERT_NE(nameless, nullptr);
    EXPECT_EQ(nameless->name, QStringLiteral("Сервер"));
}

TEST(ShareLink, DeeplyNestedJsonGivesNoServer)
{
    const QString deep = QString(100000, QLatin1Char('[')) + QString(100000, QLatin1Char(']'));
    EXPECT_EQ(Server::parse(QStringLiteral("xray-json:{\"outbounds\":[{\"x\":") + deep + "}]}"), nullptr);
    EXPECT_EQ(Server::parse(QStringLiteral("vmess://") + base64Of(QStringLiteral("{\"add\":") + deep + "}")),
              nullptr);
}
