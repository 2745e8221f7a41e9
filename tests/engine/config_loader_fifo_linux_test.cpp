// FIFOs are a POSIX thing: the checks for engine files that are not regular files (CA, geo data, log),
// seen with one.

#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/config/config.h"
#include "engine/engine.h"
#include "tests/support/process.h"

namespace tovra::engine {
namespace {

// A CA file that is a FIFO would block the load (in vpnhost: the request loop) until someone writes to it.
TEST(ConfigLoader, RefusesACaFileThatIsNotARegularFile)
{
    tovra::test::TempDir dir;
    const auto fifo = dir / "ca.pem";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string json = R"({"outbounds":[{"protocol":"freedom","streamSettings":{"security":"tls",
        "tlsSettings":{"certificates":[{"usage":"verify","certificateFile":")" +
                             fifo.string() + R"("}]}}}]})";
    auto loading = std::async(std::launch::async, [&] { return loadConfig(json, LoadOptions{}); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the load waits for a writer on the FIFO";
        std::ofstream(fifo).put('\n');  // let it go
    }
    auto result = loading.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "outbounds[0].streamSettings.tlsSettings.certificates[0].certificateFile: \"" +
                                  fifo.string() + "\" is not a regular file");
}

TEST(Router, GeoFilesThatAreNotRegularFilesAreRefusedUnread)
{
    tovra::test::TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string rules = R"({"outbounds":[{"tag":"direct","protocol":"freedom"}],
        "routing":{"rules":[{"domain":["geosite:netflix"],"outboundTag":"direct"}]}})";
    for (const auto& target : {fifo, std::filesystem::path("/dev/zero")}) {
        std::filesystem::remove(dir / "geosite.dat");
        std::filesystem::create_symlink(target, dir / "geosite.dat");
        auto loaded = loadConfig(rules, LoadOptions{dir.path()});
        ASSERT_FALSE(loaded) << target;
        EXPECT_EQ(loaded.error(), "routing.rules[0].domain[0]: \"" + (dir / "geosite.dat").string() +
                                      "\" is not a regular file");
    }
}

TEST(Instance, ALogFileThatIsAFifoFailsTheInstanceWithoutWaiting)
{
    tovra::test::TempDir dir;
    const auto fifo = dir / "error.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto config = loadConfig(R"({"log": {"error": ")" + fifo.string() +
                             R"("}, "outbounds": [{"protocol": "freedom"}]})");
    ASSERT_TRUE(config);
    auto instance = createInstance(config.value());
    ASSERT_FALSE(instance);
    EXPECT_EQ(instance.error(), "log file \"" + fifo.string() + "\" is not a regular file");
}

}  // namespace
}  // namespace tovra::engine
