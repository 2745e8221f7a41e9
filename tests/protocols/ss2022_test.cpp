// Shadowsocks 2022 TCP against the test server of ss2022_tcp_server.h.

#include <gtest/gtest.h>

#include "tests/protocols/engine_client.h"
#include "tests/protocols/interop_outbounds.h"
#include "tests/protocols/ss2022_tcp_server.h"

namespace tovra::engine::test {
namespace {

// Reads the greeting, then sends `data` and reads its echo.
Task<std::string> greetingAndEcho(Instance& instance, std::string data)
{
    auto dialed = co_await dial(instance, "example.test", 443);
    if (!dialed)
        co_return "dial: " + dialed.error();
    StreamPtr stream = std::move(dialed.value());
    Deadline deadline(co_await asio::this_coro::executor, std::chrono::seconds(5),
                      [&stream] { stream->close(); });
    std::string got;
    std::vector<char> buf(70000);
    if ((co_await stream->writeAll(asio::buffer(data))).ec)
        co_return "write failed";
    while (got.size() < 15 + data.size()) {
        const auto r = co_await stream->readSome(asio::buffer(buf));
        if (r.ec)
            co_return got + "[" + r.ec.message() + "]";
        got.append(buf.data(), r.bytes);
    }
    co_return got;
}

struct TcpOutcome
{
    std::string got;          // the greeting and the echo, or what went wrong
    std::string problem;      // what the server found wrong with the request
    std::string destination;  // what the request header asked for
};

TcpOutcome exchange(const std::string& method, ServerKeys keys, const std::string& password, TcpReply reply,
                    const std::string& data)
{
    Ss2022TcpServer server(*findShadowsocksMethod(method), std::move(keys), reply);
    TcpOutcome outcome;
    {
        EngineWith engine(shadowsocks(server.port(), method, password));
        EXPECT_EQ(engine.error, "");
        outcome.got = runTask(greetingAndEcho(engine.instance(), data));
    }
    server.stop();
    outcome.problem = server.problem;
    outcome.destination = server.destination;
    return outcome;
}

class Shadowsocks2022 : public ::testing::TestWithParam<const char*>
{
protected:
    TcpOutcome run(TcpReply reply, const std::string& data)
    {
        const Key key = randomKey(findShadowsocksMethod(GetParam())->keySize);
        return exchange(GetParam(), ServerKeys{{}, {key}}, crypto::toBase64(key), reply, data);
    }
};

TEST_P(Shadowsocks2022, RequestHeaderIsAcceptedAndChunksEchoBack)
{
    const std::string data = randomText(200000, 3);
    const auto outcome = run(TcpReply::correct, data);
    EXPECT_EQ(outcome.problem, "");
    EXPECT_TRUE(outcome.got == "hello from 2022" + data);
    EXPECT_EQ(outcome.destination, "example.test:443");
}

TEST_P(Shadowsocks2022, ResponseForAnotherSaltOrStaleTimeIsRefused)
{
    for (TcpReply reply : {TcpReply::foreignSalt, TcpReply::staleTime}) {
        const auto outcome = run(reply, "x");
        EXPECT_EQ(outcome.problem, "");
        EXPECT_EQ(outcome.got.find("hello"), std::string::npos) << outcome.got;
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, Shadowsocks2022,
                         ::testing::Values("2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                           "2022-blake3-chacha20-poly1305"),
                         [](const auto& info) { return testName(info.param); });

class Shadowsocks2022Identity : public ::testing::TestWithParam<const char*>
{
};

TEST_P(Shadowsocks2022Identity, TcpRequestReachesTheUserItsIdentityHeadersName)
{
    const auto keys = identityTestKeys(findShadowsocksMethod(GetParam())->keySize);
    for (const auto& c : kIdentityCases) {
        const auto outcome =
            exchange(GetParam(), serverFor(keys, c), clientPassword(keys, c), TcpReply::correct, "ping");
        if (c.accepted) {
            EXPECT_EQ(outcome.problem, "") << c.name;
            EXPECT_EQ(outcome.got, "hello from 2022ping") << c.name;
        } else {
            EXPECT_NE(outcome.problem, "") << c.name;
            EXPECT_EQ(outcome.got.find("hello"), std::string::npos) << c.name << ": " << outcome.got;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AesMethods, Shadowsocks2022Identity,
                         ::testing::Values("2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm"),
                         [](const auto& info) { return testName(info.param); });

TEST(Shadowsocks2022Config, PasswordsThatAreNotKeysOfTheMethodFailToLoad)
{
    const auto error = [](const std::string& method, const std::string& password) {
        auto loaded = loadConfig(json{{"outbounds", json::array({shadowsocks(1, method, password)})}}.dump());
        return loaded ? std::string() : loaded.error();
    };
    const std::string key16 = crypto::toBase64(std::vector<std::uint8_t>(16, 1));
    const std::string key32 = crypto::toBase64(std::vector<std::uint8_t>(32, 1));
    const struct
    {
        std::string method, password, error;  // a part of the error text; empty: loads
    } cases[] = {
        {"2022-blake3-aes-128-gcm", key16, ""},
        {"2022-blake3-aes-256-gcm", key32 + ":" + key32, ""},
        {"2022-blake3-aes-128-gcm", key16 + ":" + key16 + ":" + key16, ""},
        {"2022-blake3-aes-256-gcm", key16, "32-byte"},
        {"2022-blake3-aes-256-gcm", key32 + ":" + key16, "32-byte"},
        {"2022-blake3-aes-128-gcm", key16 + ":", "16-byte"},
        {"2022-blake3-aes-128-gcm", ":" + key16, "16-byte"},
        {"2022-blake3-aes-128-gcm", "not base64!", "16-byte"},
        {"2022-blake3-chacha20-poly1305", key32 + ":" + key32, "no identity keys"},
        {"rc4-md5", "x", "rc4-md5"},
    };
    for (const auto& c : cases) {
        const auto e = error(c.method, c.password);
        if (c.error.empty())
            EXPECT_EQ(e, "") << c.method << " " << c.password;
        else
            EXPECT_NE(e.find(c.error), std::string::npos) << c.method << " " << c.password << ": " << e;
    }
}

}  // namespace
}  // namespace tovra::engine::test
