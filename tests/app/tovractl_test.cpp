// tovractl run as a program: what support staff and scripts see.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/model/models.h"
#include "tests/support/process.h"

using namespace tovra;
using tovra::test::runProgram;
using tovra::test::TempDir;

namespace {

const std::vector<std::string> kMembers = {"id",   "name",  "protocol", "address",  "port", "description",
                                           "flag", "isUdp", "link",     "outbound", "deps"};

std::vector<std::string> membersOf(const Json& object)
{
    std::vector<std::string> names;
    for (const auto& item : object.items())
        names.push_back(item.key());
    return names;
}

}  // namespace

TEST(Tovractl, ParsePrintsTheServerWithItsMembersInOrder)
{
    const auto result =
        runProgram({TOVRA_TOVRACTL, "parse",
                    "vless://id@h.example:8443?security=tls&type=ws#%F0%9F%87%A9%F0%9F%87%AA%20DE"});
    ASSERT_EQ(result.status, 0) << result.output;
    const Json server = Json::parse(result.output);
    EXPECT_EQ(membersOf(server), kMembers);
    EXPECT_EQ(server["name"], "🇩🇪 DE");
    EXPECT_EQ(server["flag"], "🇩🇪");
    EXPECT_EQ(server["port"], 8443);
    EXPECT_EQ(server["description"], "VLESS · ws · tls");
    EXPECT_EQ(server["isUdp"], false);
    EXPECT_EQ(membersOf(server["outbound"]),
              (std::vector<std::string>{"tag", "protocol", "settings", "streamSettings"}));
    EXPECT_EQ(server["deps"], Json::array());
}

TEST(Tovractl, ParseOfTextWithoutServerFailsWithOneLine)
{
    const auto result = runProgram({TOVRA_TOVRACTL, "parse", "vmess://nothing"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "tovractl: the text gives no server\n");
}

TEST(Tovractl, BodyPrintsAListFromAFile)
{
    TempDir dir;
    {
        std::ofstream body(dir / "body.txt", std::ios::binary);
        body << "hy2://a@h.example:443,5000-6000#One\r\n# comment\r\nsocks://s.example#Two\r\n";
    }
    const auto result = runProgram({TOVRA_TOVRACTL, "body", (dir / "body.txt").string()});
    ASSERT_EQ(result.status, 0) << result.output;
    const Json list = Json::parse(result.output);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "One");
    EXPECT_EQ(list[0]["isUdp"], true);
    EXPECT_EQ(list[1]["protocol"], "socks");
    EXPECT_EQ(membersOf(list[1]), kMembers);

    const auto piped = runProgram({TOVRA_TOVRACTL, "body", "-"}, "trojan://pw@t.example#Three\n");
    ASSERT_EQ(piped.status, 0) << piped.output;
    EXPECT_EQ(Json::parse(piped.output)[0]["name"], "Three");

    EXPECT_EQ(runProgram({TOVRA_TOVRACTL, "nosuchcommand"}).status, 2);
}

TEST(Tovractl, ScrubPrintsTheTextAsAReportSendsIt)
{
    const auto fixtures = std::filesystem::path(TOVRA_SOURCE_DIR) / "tests/app/fixtures/report";
    const auto result = runProgram({TOVRA_TOVRACTL, "scrub", (fixtures / "corpus.txt").string()});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, test::readFile(fixtures / "corpus.scrubbed.txt"));

    const auto piped = runProgram({TOVRA_TOVRACTL, "scrub", "-"}, "peer 10.0.0.1:443 down\n");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.output, "peer [адрес] down\n");
}

TEST(Tovractl, UnreadableInputFailsWithARussianLine)
{
    TempDir dir;
    const struct
    {
        std::string path;
        std::string cause;
    } cases[] = {
        {(dir / "missing.txt").string(), "файл не найден"},
        {dir.path().string(), "это папка, а не файл"},
    };
    for (const auto& c : cases) {
        for (const char* command : {"scrub", "body"}) {
            const auto result = runProgram({TOVRA_TOVRACTL, command, c.path});
            EXPECT_EQ(result.status, 1) << command;
            EXPECT_EQ(result.output, "tovractl: не удалось прочитать «" + c.path + "»: " + c.cause + "\n")
                << command;
        }
    }
    EXPECT_EQ(runProgram({TOVRA_TOVRACTL, "scrub"}).status, 2);
}
