#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "tests/host/host_process.h"

using namespace std::chrono_literals;
using tovra::test::HostProcess;

TEST(RequestLoop, RunningWhenIdleRepliesWithExactlyIdAndOk)
{
    HostProcess host;
    EXPECT_EQ(host.ask(R"({"id":7,"cmd":"running"})"), R"({"id":7,"ok":true})");
}

TEST(RequestLoop, StopWhenIdleSucceeds)
{
    HostProcess host;
    EXPECT_EQ(host.ask(R"({"id":1,"cmd":"stop"})"), R"({"id":1,"ok":true})");
}

TEST(RequestLoop, CheckAndFetchWithoutTunnelFail)
{
    HostProcess host;
    EXPECT_EQ(host.ask(R"({"id":2,"cmd":"check"})"), R"({"id":2,"ok":false,"ms":-1})");
    EXPECT_EQ(host.ask(R"({"id":3,"cmd":"fetch","url":"https://localhost/","timeout":100})"),
              R"({"id":3,"ok":false,"error":"VPN не запущен"})");
}

TEST(RequestLoop, TrafficWithoutTunnelFails)
{
    HostProcess host;
    EXPECT_EQ(host.ask(R"({"id":5,"cmd":"traffic"})"), R"({"id":5,"ok":false,"error":"VPN не запущен"})");
}

TEST(RequestLoop, CommandsAreMatchedExactly)
{
    HostProcess host;
    const std::vector<std::string> unknown = {
        R"({"id":4,"cmd":"Running"})",
        R"({"id":4,"cmd":"STOP"})",
        R"({"id":4,"cmd":"start "})",
        R"({"id":4,"cmd":"frobnicate"})",
        R"({"id":4})",
        R"({"id":4,"cmd":null})",
    };
    for (const auto& line : unknown)
        EXPECT_EQ(host.ask(line), R"({"id":4,"ok":false,"error":"unknown command"})") << line;
}

TEST(RequestLoop, VersionIsTheEnginesThreeNumbers)
{
    HostProcess host;
    const auto v = tovra::engine::version();
    const auto text = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
    EXPECT_EQ(host.ask(R"({"id":-5,"cmd":"version","unknown":[1,2]})"),
              R"({"id":-5,"ok":true,"result":")" + text + R"("})");
}

TEST(RequestLoop, MalformedLinesGetNoReplyAndTheNextLineIsAnswered)
{
    HostProcess host;
    const std::vector<std::string> malformed = {
        "",
        "   ",
        "not json",
        R"({"id":1,"cmd":"running")",
        R"([{"id":1,"cmd":"running"}])",
        R"("running")",
        "null",
        R"({"id":"1","cmd":"running"})",
        R"({"id":1.5,"cmd":"running"})",
        R"({"id":9223372036854775808,"cmd":"running"})",
        R"({"id":1,"cmd":["running"]})",
        R"({"id":1,"cmd":"running","timeout":"8000"})",
        R"({"id":1,"cmd":"running","headers":{}})",
        R"({"id":1,"cmd":"running"} {"id":2,"cmd":"running"})",
    };
    for (const auto& line : malformed)
        ASSERT_TRUE(host.send(line));
    EXPECT_EQ(host.ask(R"({"id":9,"cmd":"running"})"), R"({"id":9,"ok":true})");
}

TEST(RequestLoop, CarriageReturnsAndAnUnterminatedLastLineAreHandled)
{
    HostProcess host;
    host.write("{\"id\":1,\"cmd\":\"running\"}\r\n{\"id\":2,\"cmd\":\"stop\"}");
    EXPECT_EQ(host.readLine(), R"({"id":1,"ok":true})");
    host.closeInput();
    EXPECT_EQ(host.readLine(), R"({"id":2,"ok":true})");
    EXPECT_EQ(host.waitExit(5s), 0);
}

TEST(RequestLoop, EndOfInputEndsTheProgramWithStatusZero)
{
    HostProcess host;
    host.closeInput();
    EXPECT_EQ(host.waitExit(5s), 0);
    EXPECT_EQ(host.errorLog(), "");
}

namespace {

// A request line of exactly `size` bytes.
std::string runningLineOfSize(std::size_t size, int id)
{
    std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"running\",\"pad\":\"\"}";
    line.insert(line.size() - 2, size - line.size(), 'x');
    return line;
}

}  // namespace

TEST(RequestLoop, LinesUpTo16MiBAreRead)
{
    HostProcess host;
    EXPECT_EQ(host.ask(runningLineOfSize(3 << 20, 1)), R"({"id":1,"ok":true})");
    EXPECT_EQ(host.ask(runningLineOfSize(16 << 20, 2)), R"({"id":2,"ok":true})");
    EXPECT_EQ(host.ask(R"({"id":3,"cmd":"running"})"), R"({"id":3,"ok":true})");
}

TEST(RequestLoop, ALineOver16MiBEndsTheProgram)
{
    HostProcess host;
    EXPECT_EQ(host.ask(R"({"id":1,"cmd":"running"})"), R"({"id":1,"ok":true})");
    host.write(runningLineOfSize((16 << 20) + 1, 2) + "\n" + R"({"id":3,"cmd":"running"})" + "\n");
    EXPECT_EQ(host.waitExit(10s), 0);
    EXPECT_EQ(host.readLine(1s), std::nullopt);
}
