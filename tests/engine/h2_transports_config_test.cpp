// The gRPC tunnel's paths and messages, and what the xhttp settings refuse at load time.

#include <gtest/gtest.h>

#include "engine/config/config.h"
#include "engine/transport/grpc/grpc_hunk.h"
#include "engine/transport/xhttp/xhttp_options.h"
#include "tests/support/process.h"

namespace tovra::engine {
namespace {

TEST(GrpcTunPath, FollowsTheServiceNameForms)
{
    struct Case
    {
        std::string serviceName;
        bool multi;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"tunsvc", false, "/tunsvc/Tun"},
        {"tunsvc", true, "/tunsvc/TunMulti"},
        {"", false, "//Tun"},
        {"a b/c", false, "/a%20b%2Fc/Tun"},
        {"/my/sample/one|two", false, "/my/sample/one"},
        {"/my/sample/one|two", true, "/my/sample/two"},
        {"/my/sample/one", true, "/my/sample/one"},
        {"/x y/z", false, "/x%20y/z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(grpc::tunPath(c.serviceName, c.multi), c.path) << c.serviceName << " " << c.multi;
}

// Every field 1 of every message, fed a few bytes at a time; other fields are skipped.
TEST(GrpcHunkReader, TakesTheBytesOfEveryDataFieldAcrossSplitReads)
{
    std::string wire;
    for (const std::string& payload : {std::string("hello"), std::string(300, 'x'), std::string("!")}) {
        std::uint8_t head[grpc::kMaxPrefix];
        const std::size_t n = grpc::writeHunkPrefix(head, payload.size());
        wire.append(reinterpret_cast<const char*>(head), n).append(payload);
    }
    // A MultiHunk with two data fields and an unknown varint field (3) between them.
    const std::string multi =
        std::string("\x0A\x02", 2) + "ab" + "\x18\x96\x01" + std::string("\x0A\x01", 2) + "c";
    wire += std::string("\0\0\0\0", 4) + static_cast<char>(multi.size()) + multi;

    for (std::size_t slice : {1u, 3u, 7u, 1000u}) {
        grpc::HunkReader reader;
        ByteBuffer in;
        std::string out;
        std::uint8_t buf[64];
        for (std::size_t pos = 0; pos < wire.size() || !in.empty();) {
            const auto step = reader.next(in, buf);
            ASSERT_NE(step.step, grpc::HunkReader::Step::malformed) << slice;
            if (step.step == grpc::HunkReader::Step::bytes) {
                out.append(reinterpret_cast<const char*>(buf), step.bytes);
                continue;
            }
            if (pos >= wire.size())
                break;
            const std::size_t n = std::min(slice, wire.size() - pos);
            in.append({reinterpret_cast<const std::uint8_t*>(wire.data() + pos), n});
            pos += n;
        }
        EXPECT_EQ(out, "hello" + std::string(300, 'x') + "!abc") << slice;
    }
}

TEST(GrpcHunkReader, RefusesCompressedAndOverlongMessages)
{
    for (const std::string& wire :
         {std::string("\x01\0\0\0\x02\x0A\x00", 7), std::string("\0\0\0\0\x02\x0A\x05", 7)}) {
        grpc::HunkReader reader;
        ByteBuffer in;
        in.append({reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()});
        std::uint8_t buf[16];
        EXPECT_EQ(reader.next(in, buf).step, grpc::HunkReader::Step::malformed);
    }
}

TEST(XhttpPadding, StaysInItsRange)
{
    for (int i = 0; i < 200; ++i) {
        const auto p = xhttpPadding({100, 1000});
        EXPECT_GE(p.size(), 100u);
        EXPECT_LE(p.size(), 1000u);
        EXPECT_EQ(p.find_first_not_of('X'), std::string::npos);
    }
}

struct Refused
{
    const char* stream;
    const char* message;
};

class XhttpSettingsRefuse : public ::testing::TestWithParam<Refused>
{
};

TEST_P(XhttpSettingsRefuse, NamingTheValue)
{
    tovra::test::TempDir empty;
    const std::string config =
        std::string(
            R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":1,)") +
        R"("users":[{"id":"27848739-7e62-4138-9fd3-098a63964b6b"}]}]},"streamSettings":)" +
        GetParam().stream + "}]}";
    auto result = loadConfig(config, LoadOptions{empty.path()});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, XhttpSettingsRefuse,
    ::testing::Values(
        Refused{R"({"network":"xhttp","security":"tls","tlsSettings":{"alpn":["h3"]}})",
                "outbounds[0].streamSettings.tlsSettings.alpn: unsupported value \"h3\""},
        Refused{R"({"network":"xhttp","xhttpSettings":{"downloadSettings":{"address":"a.example"}}})",
                "outbounds[0].streamSettings.xhttpSettings.downloadSettings: unsupported value \"(a download "
                "through another server)\""},
        Refused{R"({"network":"xhttp","xhttpSettings":{"extra":{"downloadSettings":{}}}})",
                "outbounds[0].streamSettings.xhttpSettings.extra.downloadSettings: unsupported value \"(a "
                "download through another server)\""},
        Refused{R"({"network":"splithttp","xhttpSettings":{"mode":"stream-one"}})",
                "outbounds[0].streamSettings.xhttpSettings.mode: \"stream-one\" needs HTTP/2 (TLS with "
                "\"h2\", or REALITY); HTTP/1.1 carries \"packet-up\" only"},
        Refused{R"({"network":"xhttp","xhttpSettings":{"mode":"fast"}})",
                "outbounds[0].streamSettings.xhttpSettings.mode: unknown value \"fast\""},
        Refused{R"({"network":"xhttp","xhttpSettings":{"xPaddingBytes":"9-3"}})",
                "outbounds[0].streamSettings.xhttpSettings.xPaddingBytes: expected a number or a range "
                "\"from-to\""},
        Refused{R"({"network":"xhttp","xhttpSettings":{"xmux":{"maxConcurrency":4,"maxConnections":2}}})",
                "outbounds[0].streamSettings.xhttpSettings.xmux: \"maxConcurrency\" and \"maxConnections\" "
                "cannot both be set"}));

}  // namespace
}  // namespace tovra::engine
