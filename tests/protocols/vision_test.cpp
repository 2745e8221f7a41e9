// VLESS with the xtls-rprx-vision flow against the real Xray server, over REALITY and over TLS: an HTTPS
// download (an inner TLS 1.3 connection) goes past the outer TLS, a plain HTTP one stays inside it; UDP
// goes as mux sessions; QUIC is refused unless the flow is "-udp443".

#include <thread>

#include <gtest/gtest.h>

#include "engine/outbound/vision_padding.h"
#include "tests/protocols/engine_client.h"
#include "tests/protocols/interop_outbounds.h"
#include "tests/protocols/reality_peers.h"

namespace tovra::engine::test {
namespace {

using tovra::test::RealityPeers;

struct Outer
{
    const char* name;
    bool tls;
};
const Outer kOuters[] = {{"reality", false}, {"tls", true}};

json visionOutbound(const RealityPeers& p, bool tls, const std::string& flow = "xtls-rprx-vision")
{
    const json tlsStream = {
        {"network", "tcp"},
        {"security", "tls"},
        {"tlsSettings",
         {{"serverName", "dest.test"},
          {"fingerprint", "chrome"},
          {"certificates",
           json::array({{{"usage", "verify"}, {"certificateFile", p.pki.caCert.string()}}})}}}};
    json outbound = vless(tls ? p.visionTlsPort : p.visionRealityPort, tovra::test::kRealityUserId,
                          tls ? tlsStream : tovra::test::realityStreamSettings(json::object()));
    outbound["settings"]["vnext"][0]["users"][0]["flow"] = flow;
    return outbound;
}

std::size_t countOf(const std::string& text, const std::string& word)
{
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

class Vision : public ::testing::Test
{
protected:
    void SetUp() override
    {
        peers = RealityPeers::get();
        if (!peers)
            GTEST_SKIP() << RealityPeers::skipReason;
    }

    std::size_t switches() const { return countOf(peers->xrayErrorLog(), "CopyRawConn"); }
    // The server logs the switch of a connection while it carries it; its log may lag a little.
    bool switchedSince(std::size_t before) const
    {
        for (int i = 0; i < 250; ++i) {
            if (switches() > before)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    RealityPeers* peers = nullptr;
};

TEST_F(Vision, HttpsDownloadGoesPastTheOuterTlsIntact)
{
    TlsOptions options;
    options.caFiles = {peers->pki.caCert.string()};
    auto inner = TlsClient::create(options);
    ASSERT_TRUE(inner) << inner.error();
    for (const Outer& outer : kOuters) {
        EngineWith engine(visionOutbound(*peers, outer.tls));
        ASSERT_EQ(engine.error, "") << outer.name;
        const std::size_t before = switches();
        // The server leaves its padding only at a read that starts with a whole TLS record; a page first
        // makes its first answer small enough to be read whole.
        const Fetched blob = runTask(fetch(engine.instance(), peers->httpsPort, "/blob",
                                           std::chrono::seconds(60), inner.value(), "/index.txt"),
                                     std::chrono::seconds(90));
        EXPECT_EQ(blob.status, 200) << outer.name << ": " << blob.error;
        EXPECT_EQ(blob.bodySha256, peers->blobSha256) << outer.name << ": " << blob.error;
        EXPECT_TRUE(switchedSince(before)) << outer.name << ": the server did not copy the raw connection";
    }
}

TEST_F(Vision, PlainHttpStaysInsideTheOuterTls)
{
    for (const Outer& outer : kOuters) {
        EngineWith engine(visionOutbound(*peers, outer.tls));
        ASSERT_EQ(engine.error, "") << outer.name;
        const std::size_t before = switches();
        const Fetched blob =
            runTask(fetch(engine.instance(), peers->sitePort, "/blob", std::chrono::seconds(60)),
                    std::chrono::seconds(90));
        EXPECT_EQ(blob.bodySha256, peers->blobSha256) << outer.name << ": " << blob.error;
        const Fetched page =
            runTask(fetch(engine.instance(), peers->sitePort, "/index.txt", std::chrono::seconds(20)));
        EXPECT_EQ(page.bodySha256, sha256Hex("hello through reality\n")) << outer.name << ": " << page.error;
        EXPECT_EQ(switches(), before) << outer.name;
    }
}

TEST_F(Vision, CarriesUdpDatagrams)
{
    tovra::test::EchoServer udp(true);
    const std::vector<std::string> datagrams = {"one", std::string(1200, 'q'), randomText(8000, 3)};
    for (const Outer& outer : kOuters) {
        EngineWith engine(visionOutbound(*peers, outer.tls));
        ASSERT_EQ(engine.error, "") << outer.name;
        std::string error;
        const auto back =
            runTask(udpEcho(engine.instance(), udp.port(), datagrams, std::chrono::seconds(20), error));
        EXPECT_EQ(error, "") << outer.name;
        EXPECT_EQ(back, datagrams) << outer.name;
    }
}

TEST_F(Vision, QuicIsRefusedAtOnceUnlessTheFlowLetsItThrough)
{
    struct Case
    {
        const char* flow;
        bool carried;
    };
    for (const Case c : {Case{"xtls-rprx-vision", false}, Case{"xtls-rprx-vision-udp443", true}}) {
        EngineWith engine(visionOutbound(*peers, false, c.flow));
        ASSERT_EQ(engine.error, "") << c.flow;
        const auto opened = runTask([&]() -> Task<std::string> {
            Session session;
            session.destination = Destination::parse("127.0.0.1", 443, Network::udp);
            auto conn = co_await engine.instance().dispatcher().openPacket(session);
            if (!conn)
                co_return conn.error();
            const std::string initial(1200, '\xc3');
            const error_code ec = co_await conn.value()->sendTo(asio::buffer(initial), session.destination);
            conn.value()->close();
            co_return ec ? "send: " + ec.message() : "";
        }());
        if (c.carried)
            EXPECT_EQ(opened, "") << c.flow;
        else
            EXPECT_NE(opened.find("UDP to port 443 (QUIC) is refused"), std::string::npos)
                << c.flow << ": " << opened;
    }
}

TEST(VisionFlow, SettingsThatCannotWorkFailToLoad)
{
    const json reality = tovra::test::realityStreamSettings(json::object());
    json ws = reality;
    ws["network"] = "ws";
    json httpHeader = reality;
    httpHeader["tcpSettings"] = {{"header", {{"type", "http"}}}};
    struct Case
    {
        std::string flow;
        json stream;
        json mux;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"xtls-rprx-direct", reality, nullptr, "flow: unsupported value \"xtls-rprx-direct\""},
        {"xtls-rprx-vision", {{"network", "tcp"}}, nullptr, "\"xtls-rprx-vision\" needs the \"tcp\" network"},
        {"xtls-rprx-vision", ws, nullptr, "needs the \"tcp\" network without a header"},
        {"xtls-rprx-vision-udp443", httpHeader, nullptr, "needs the \"tcp\" network without a header"},
        {"xtls-rprx-vision", reality, {{"enabled", true}}, "does not work with \"mux\" for TCP"},
    };
    for (const Case& c : cases) {
        json outbound = vless(1, tovra::test::kRealityUserId, c.stream);
        outbound["settings"]["vnext"][0]["users"][0]["flow"] = c.flow;
        if (!c.mux.is_null())
            outbound["mux"] = c.mux;
        EngineWith engine(outbound);
        EXPECT_NE(engine.error.find(c.error), std::string::npos) << c.flow << ": " << engine.error;
    }
    // The mux may still carry the flow's UDP.
    json outbound = vless(1, tovra::test::kRealityUserId, reality);
    outbound["settings"]["vnext"][0]["users"][0]["flow"] = "xtls-rprx-vision";
    outbound["mux"] = {{"enabled", true}, {"concurrency", -1}};
    EXPECT_EQ(EngineWith(outbound).error, "");
}

TEST(VisionFlow, BlocksParseBackWithTheUserIdOnlyOnTheFirst)
{
    const Key16 id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::string big = randomText(20000, 5);
    struct Case
    {
        std::string content;
        vision::Command last;
        bool longPadding;
    };
    const std::vector<Case> cases = {
        {"", vision::Command::more, true},
        {"hello", vision::Command::end, true},
        {"hello", vision::Command::direct, false},
        {big, vision::Command::direct, false},
    };
    for (const Case& c : cases) {
        std::optional<Key16> once = id;
        std::vector<std::uint8_t> out;
        vision::appendBlocks(out, crypto::asBytes(c.content), c.last, c.longPadding, once);
        vision::appendBlocks(out, crypto::asBytes("next"), vision::Command::more, false, once);
        ASSERT_FALSE(once);
        ASSERT_TRUE(std::equal(id.begin(), id.end(), out.begin()));
        crypto::Bytes in(out.data() + id.size(), out.size() - id.size());
        std::string content;
        std::vector<vision::Command> commands;
        while (!in.empty()) {
            const auto parsed = vision::parseBlock(in);
            ASSERT_TRUE(parsed.block) << c.content.size();
            EXPECT_LE(parsed.block->size, vision::kMaxBlock);
            if (c.longPadding && c.content.size() < 900 && commands.empty()) {
                EXPECT_GE(parsed.block->size, 900u);
            }
            content.append(parsed.block->content.begin(), parsed.block->content.end());
            commands.push_back(parsed.block->command);
            in = in.subspan(parsed.block->size);
        }
        EXPECT_TRUE(content == c.content + "next") << c.content.size();
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ(commands[commands.size() - 2], c.last);
        EXPECT_EQ(commands.back(), vision::Command::more);
    }
}

}  // namespace
}  // namespace tovra::engine::test
