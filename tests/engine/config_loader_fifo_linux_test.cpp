// FIFOs are a POSIX thing: the loader's check for CA files that are not regular files, seen with one.

#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/config/config.h"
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
        "tlsSettings":{"certificates":[{"usage":"verify","certificateFile":")" + fifo.string() + R"("}]}}}]})";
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

}  // namespace
}  // namespace tovra::engine
