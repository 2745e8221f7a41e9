#include <random>

#include <gtest/gtest.h>

#include "engine/crypto/digest.h"
#include "engine/outbound/aead_chunks.h"
#include "engine/outbound/replay_window.h"
#include "engine/outbound/vmess_body.h"
#include "engine/transport/fragment.h"
#include "engine/transport/http_head.h"
#include "engine/transport/ws_frame.h"

namespace tovra::engine {
namespace {

std::vector<std::uint8_t> randomData(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

// Feeds `wire` to a reader in random slices, as the network would, and collects the payloads.
template <class Reader>
bool readAll(Reader& reader, const std::vector<std::uint8_t>& wire, std::vector<std::uint8_t>& out,
             unsigned seed)
{
    std::mt19937 rng(seed);
    ByteBuffer in;
    std::size_t pos = 0;
    for (;;) {
        const auto s = reader.poll(in);
        if (s == Reader::Status::corrupt)
            return false;
        if (s == Reader::Status::ready) {
            std::vector<std::uint8_t> payload(reader.payloadSize());
            if (!reader.openPayload(in, payload.data()))
                return false;
            out.insert(out.end(), payload.begin(), payload.end());
            continue;
        }
        if constexpr (requires { Reader::Status::end; }) {
            if (s == Reader::Status::end)
                return true;
        }
        if (pos == wire.size())
            return in.empty();
        const std::size_t n = std::min<std::size_t>(1 + rng() % 5000, wire.size() - pos);
        in.append(crypto::Bytes(wire.data() + pos, n));
        pos += n;
    }
}

crypto::Aead testAead(std::uint8_t fill = 7)
{
    return crypto::Aead(crypto::AeadKind::Aes256Gcm, std::vector<std::uint8_t>(32, fill));
}

TEST(AeadChunks, PayloadsSurviveArbitrarySlicingAndSplitAtTheLimit)
{
    for (std::size_t maxPayload : {std::size_t{0x3FFF}, std::size_t{0xFFFF}}) {
        AeadChunkWriter writer(testAead(), maxPayload);
        AeadChunkReader reader(testAead(), maxPayload);
        std::vector<std::uint8_t> wire, sent;
        for (std::size_t size : {1, 100, 0x3FFF, 0x4000, 200000}) {
            const auto data = randomData(size, static_cast<unsigned>(size));
            std::vector<std::uint8_t> sealed(writer.sealedSize(size));
            ASSERT_EQ(writer.seal(data, sealed.data()), sealed.size());
            wire.insert(wire.end(), sealed.begin(), sealed.end());
            sent.insert(sent.end(), data.begin(), data.end());
        }
        std::vector<std::uint8_t> got;
        ASSERT_TRUE(readAll(reader, wire, got, 1));
        EXPECT_EQ(got, sent);
    }
}

TEST(AeadChunks, WrongKeyOrFlippedBitIsCorrupt)
{
    AeadChunkWriter writer(testAead(), 0x3FFF);
    const auto data = randomData(5000, 2);
    std::vector<std::uint8_t> wire(writer.sealedSize(data.size()));
    writer.seal(data, wire.data());
    {
        AeadChunkReader other(testAead(8), 0x3FFF);
        std::vector<std::uint8_t> got;
        EXPECT_FALSE(readAll(other, wire, got, 3));
    }
    wire[100] ^= 0x20;
    AeadChunkReader reader(testAead(), 0x3FFF);
    std::vector<std::uint8_t> got;
    EXPECT_FALSE(readAll(reader, wire, got, 4));
}

TEST(AeadChunks, LengthAboveTheLimitIsCorrupt)
{
    AeadChunkWriter writer(testAead(), 0xFFFF);  // a 2022-sized chunk to a classic reader
    const auto data = randomData(0x5000, 5);
    std::vector<std::uint8_t> wire(writer.sealedSize(data.size()));
    writer.seal(data, wire.data());
    AeadChunkReader reader(testAead(), 0x3FFF);
    std::vector<std::uint8_t> got;
    EXPECT_FALSE(readAll(reader, wire, got, 6));
}

TEST(ReplayWindow, TakesEachCounterOnceInAnyOrderWithinTheWindow)
{
    constexpr std::uint64_t w = ReplayWindow::kSize;
    const struct
    {
        std::uint64_t counter;
        bool accepted;
    } steps[] = {
        {5, true},
        {5, false},
        {3, true},
        {4, true},
        {3, false},
        {6, true},
        // A jump ahead keeps what is still inside the window and forgets what fell out of it.
        {5 + w, true},
        {6, false},
        {5, false},
        {5 + w, false},
        {7, true},
        {7, false},
        {3 + w, true},
        // A jump of more than a window forgets everything before it.
        {10 * w, true},
        {10 * w - 1, true},
        {10 * w - w, false},
        {9 * w + 1, true},
        {7 + w, false},
    };
    ReplayWindow window;
    for (const auto& s : steps)
        EXPECT_EQ(window.accept(s.counter), s.accepted) << s.counter;
}

TEST(VmessBody, EverySecurityRoundTripsAndEndsWithTheEmptyChunk)
{
    const Key16 key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Key16 iv = {9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6};
    for (auto security : {VmessSecurity::aes128Gcm, VmessSecurity::chacha20Poly1305, VmessSecurity::none}) {
        VmessBodyCodec writer(security, key, iv), reader(security, key, iv);
        const auto data = randomData(100000, 7);
        std::vector<std::uint8_t> wire(writer.sealedSize(data.size()) + writer.sealedSize(0));
        std::size_t n = writer.seal(data, wire.data());
        n += writer.seal({}, wire.data() + n);
        ASSERT_EQ(n, wire.size());
        std::vector<std::uint8_t> got;
        ASSERT_TRUE(readAll(reader, wire, got, 8)) << static_cast<int>(security);
        EXPECT_EQ(got, data);
    }
}

TEST(VmessBody, LengthMaskDependsOnTheIv)
{
    const Key16 key{};
    Key16 iv{};
    VmessBodyCodec a(VmessSecurity::none, key, iv);
    iv[0] = 1;
    VmessBodyCodec b(VmessSecurity::none, key, iv);
    const std::vector<std::uint8_t> data(10, 0x55);
    std::vector<std::uint8_t> wa(12), wb(12);
    a.seal(data, wa.data());
    b.seal(data, wb.data());
    EXPECT_NE(std::vector(wa.begin(), wa.begin() + 2), std::vector(wb.begin(), wb.begin() + 2));
    EXPECT_EQ(std::vector(wa.begin() + 2, wa.end()), data);
}

TEST(WsFrame, HeadersMatchTheRfcExamples)
{
    struct Case
    {
        std::uint8_t opcode;
        std::uint64_t size;
        bool masked;
        std::vector<std::uint8_t> header;
    };
    const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    const Case cases[] = {
        {ws::kText, 5, false, {0x81, 0x05}},
        {ws::kText, 5, true, {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d}},
        {ws::kBinary, 256, false, {0x82, 0x7E, 0x01, 0x00}},
        {ws::kBinary, 65536, false, {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        std::uint8_t out[ws::kMaxHeaderSize];
        const std::size_t n = writeWsFrameHeader(out, c.opcode, c.size, c.masked ? mask : nullptr);
        EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), c.header) << c.size;
        const auto parsed = parseWsFrameHeader(c.header);
        ASSERT_TRUE(parsed.header);
        EXPECT_EQ(parsed.header->payloadSize, c.size);
        EXPECT_EQ(parsed.header->headerSize, c.header.size());
        EXPECT_EQ(parsed.header->masked, c.masked);
        EXPECT_FALSE(parseWsFrameHeader(crypto::Bytes(c.header.data(), c.header.size() - 1)).header);
    }
}

TEST(WsFrame, MaskingMatchesTheRfcHelloAtAnyOffset)
{
    const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    const std::string hello = "Hello";
    std::uint8_t out[5];
    maskWsPayload(reinterpret_cast<const std::uint8_t*>(hello.data()), out, 5, mask);
    EXPECT_EQ(crypto::toHex(out), "7f9f4d5158");
    // Masking a long payload in two calls equals one call.
    const auto data = randomData(1001, 9);
    std::vector<std::uint8_t> whole(1001), parts(1001);
    maskWsPayload(data.data(), whole.data(), 1001, mask);
    maskWsPayload(data.data(), parts.data(), 333, mask);
    maskWsPayload(data.data() + 333, parts.data() + 333, 668, mask, 333);
    EXPECT_EQ(whole, parts);
}

TEST(WsFrame, ReservedBitsAndLongControlFramesAreMalformed)
{
    EXPECT_TRUE(parseWsFrameHeader(std::vector<std::uint8_t>{0xC2, 0x00}).malformed);
    EXPECT_TRUE(parseWsFrameHeader(std::vector<std::uint8_t>{0x89, 0x7E, 0x00, 0x80}).malformed);
    EXPECT_TRUE(parseWsFrameHeader(std::vector<std::uint8_t>{0x09, 0x00}).malformed);
}

TEST(Fragment, RangesParseAndPiecesCoverTheHello)
{
    struct Case
    {
        const char* text;
        bool ok;
        std::uint32_t lo, hi;
    };
    for (const auto& c : {Case{"10-20", true, 10, 20}, Case{"0", true, 0, 0}, Case{"5", true, 5, 5},
                          Case{"20-10", false, 0, 0}, Case{"a-b", false, 0, 0}, Case{"", false, 0, 0},
                          Case{"1-", false, 0, 0}}) {
        IntRange r;
        EXPECT_EQ(parseIntRange(c.text, r), c.ok) << c.text;
        if (c.ok) {
            EXPECT_TRUE(r.lo == c.lo && r.hi == c.hi) << c.text;
        }
    }
    const auto sizes = fragmentSizes(517, {10, 20});
    std::size_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        total += sizes[i];
        EXPECT_LE(sizes[i], 20u);
        if (i + 1 < sizes.size()) {
            EXPECT_GE(sizes[i], 10u);
        }
    }
    EXPECT_EQ(total, 517u);
}

TEST(HttpHead, StatusAndHeadersAreRead)
{
    const std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nsec-websocket-accept:  abc= \r\n";
    EXPECT_EQ(httpStatus(head), 101);
    EXPECT_EQ(httpHeader(head, "Sec-WebSocket-Accept"), "abc=");
    EXPECT_EQ(httpHeader(head, "Upgrade"), "websocket");
    EXPECT_FALSE(httpHeader(head, "Host"));
    EXPECT_EQ(httpStatus("HTTP/1.0 404 Not Found"), 404);
    EXPECT_EQ(httpStatus("SSH-2.0-OpenSSH"), 0);
}

}  // namespace
}  // namespace tovra::engine
