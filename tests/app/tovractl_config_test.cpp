// tovractl config / probe-config, run as the program itself.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/xray_config.h"
#include "tests/support/process.h"

namespace tovra {
namespace {

using test::runProgram;

const std::string kTovractl = TOVRA_TOVRACTL;
const std::string kLink = "trojan://secret@fi.example.net:443?sni=fi.example.net#Finland";

// The commands print exactly what the builders give for the same link and records, plus a line break.
TEST(TovractlConfig, PrintsTheBuiltDocuments)
{
    const auto server = Server::parse(QString::fromStdString(kLink));
    ASSERT_TRUE(server);

    test::TempDir dir;
    const Json split = Json::parse(R"({"netMode":"bypass","proxyRules":["1.2.3.4"],"rules":["example.org"],)"
                                   R"("toggles":{"ru-telecom":true}})");
    const Json advanced = Json::parse(R"({"dns":["9.9.9.9"],"fragment":false,"mux":true})");
    test::writeFile(dir / "split.json", split.dump());
    test::writeFile(dir / "advanced.json", advanced.dump());
    const std::string routingFile = std::string(TOVRA_DIST_DIR) + "/data/assets/routing_ru.json";
    const RoutingProfile routing = RoutingProfile::fromJson(Json::parse(test::readFile(routingFile)));

    const test::RunResult config =
        runProgram({kTovractl, "config", kLink, "--split", (dir / "split.json").string(), "--routing",
                    routingFile, "--advanced", (dir / "advanced.json").string()});
    EXPECT_EQ(config.status, 0);
    EXPECT_EQ(config.output, buildXrayConfig(*server, SplitSettings::fromJson(split), routing,
                                             AdvancedSettings::fromJson(advanced))
                                     .dump(2) +
                                 "\n");

    const test::RunResult plain = runProgram({kTovractl, "config", kLink});
    EXPECT_EQ(plain.output, buildXrayConfig(*server, SplitSettings(), std::nullopt).dump(2) + "\n");

    const test::RunResult probe = runProgram({kTovractl, "probe-config", kLink, "--ip", "192.0.2.1",
                                              "--advanced", (dir / "advanced.json").string()});
    EXPECT_EQ(probe.status, 0);
    EXPECT_EQ(probe.output,
              buildProbeConfig(*server, AdvancedSettings::fromJson(advanced), QStringLiteral("192.0.2.1"))
                      .toStdString() +
                  "\n");
}

TEST(TovractlConfig, ReportsBadInput)
{
    test::TempDir dir;
    test::writeFile(dir / "broken.json", "{\"fragment\": ");
    test::writeFile(dir / "list.json", "[]");
    test::writeFile(dir / "mode.json", R"({"netMode": "sideways"})");
    test::writeFile(dir / "types.json", R"({"fragment": "yes"})");
    const std::string broken = (dir / "broken.json").string();
    const std::string list = (dir / "list.json").string();
    const std::string mode = (dir / "mode.json").string();
    const std::string types = (dir / "types.json").string();
    const std::string missing = (dir / "missing.json").string();

    const struct
    {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"config"}, 2, "a server link is needed"},
        {{"config", kLink, kLink}, 2, "more than one link"},
        {{"config", kLink, "--split"}, 2, "--split needs a value"},
        {{"config", kLink, "--ip", "192.0.2.1"}, 2, "unknown option --ip"},
        {{"probe-config", kLink, "--routing", list}, 2, "unknown option --routing"},
        {{"config", "not a link"}, 1, "the link gives no server"},
        {{"config", kLink, "--split", missing}, 1, "cannot read " + missing},
        {{"config", kLink, "--advanced", broken}, 1, broken + ": not JSON"},
        {{"config", kLink, "--routing", list}, 1, list + ": expected a JSON object"},
        {{"probe-config", kLink, "--advanced", types, "--ip", "192.0.2.1"}, 1, types + ": "},
        {{"config", kLink, "--split", mode}, 1, mode + ": "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{kTovractl};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const test::RunResult result = runProgram(argv);
        EXPECT_EQ(result.status, c.status) << c.args.back() << "\n" << result.output;
        EXPECT_NE(result.output.find("tovractl: " + c.message), std::string::npos) << c.args.back() << "\n"
                                                                                   << result.output;
    }
}

}  // namespace
}  // namespace tovra
