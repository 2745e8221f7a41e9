// A VLESS/VMess "id" that is not a UUID: the text stands for a name-based UUID, and real servers
// configured with the same text take it.

#include <gtest/gtest.h>

#include "engine/crypto/digest.h"
#include "engine/outbound/user_id.h"
#include "tests/protocols/engine_client.h"
#include "tests/protocols/interop_outbounds.h"
#include "tests/protocols/peers.h"
#include "tests/support/xray_server.h"

namespace tovra::engine::test {
namespace {

using tovra::test::Peers;

TEST(UserId, UuidsAsWrittenAndShortTextsAsTheirNameBasedUuid)
{
    auto hex = [](std::string_view text) -> std::string {
        auto id = userId(text);
        return id ? crypto::toHex(*id) : "none";
    };
    EXPECT_EQ(hex("27848739-7e62-4138-9fd3-098a63964b6b"), "278487397e6241389fd3098a63964b6b");
    EXPECT_EQ(hex("telegram-id-test"), "99ca4a04d0975059a169e17f8442daff");
    EXPECT_NE(hex(std::string(30, 'a')), "none");
    EXPECT_EQ(hex(std::string(31, 'a')), "none");
    EXPECT_EQ(hex(""), "none");
    EXPECT_EQ(hex("27848739-7e62-4138-9fd3-098a63964b6"), "none") << "a broken UUID is no text id";
}

class TextIds : public tovra::test::WithPeers<>
{
};

TEST_F(TextIds, RealServersConfiguredWithTheSameTextTakeIt)
{
    namespace fs = std::filesystem;
    const auto xray = tovra::test::xrayServerProgram();
    if (!xray)
        GTEST_SKIP() << tovra::test::kNoXrayServer;
    const std::string id = "telegram-id-test";
    tovra::test::TempDir dir;
    int vlessPort = 0, vmessPort = 0;
    auto server = tovra::test::startServer(
        "xray", dir / "xray.log",
        [&] {
            vlessPort = tovra::test::freePort();
            vmessPort = tovra::test::freePort();
            const json config = {
                {"log", {{"loglevel", "warning"}}},
                {"inbounds",
                 json::array(
                     {{{"listen", "127.0.0.1"},
                       {"port", vlessPort},
                       {"protocol", "vless"},
                       {"settings", {{"clients", json::array({{{"id", id}}})}, {"decryption", "none"}}}},
                      {{"listen", "127.0.0.1"},
                       {"port", vmessPort},
                       {"protocol", "vmess"},
                       {"settings", {{"clients", json::array({{{"id", id}}})}}}}})},
                {"outbounds",
                 json::array({{{"protocol", "freedom"},
                               {"settings",
                                {{"finalRules", json::array({{{"action", "allow"},
                                                              {"ip", json::array({"127.0.0.0/8"})}}})}}}}})}};
            tovra::test::writeFile(dir / "xray.json", config.dump());
            return std::vector<std::string>{xray->string(), "run", "-c", (dir / "xray.json").string()};
        },
        [&] {
            return std::vector<int>{vlessPort, vmessPort};
        });

    const json tcp = {{"network", "tcp"}};
    for (const json& outbound : {vless(vlessPort, id, tcp), vmess(vmessPort, id, "aes-128-gcm", tcp)}) {
        EngineWith engine(outbound);
        ASSERT_EQ(engine.error, "");
        const auto got =
            runTask(fetch(engine.instance(), peers->httpPort, "/index.txt", std::chrono::seconds(10)));
        EXPECT_EQ(got.error, "") << outbound["protocol"];
        EXPECT_EQ(got.status, 200) << outbound["protocol"];
    }
}

}  // namespace
}  // namespace tovra::engine::test
