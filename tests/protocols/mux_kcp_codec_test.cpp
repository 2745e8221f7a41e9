// The multiplexing frames and the mKCP packets on their own: what goes out parses back the same, and
// input that is cut short or forged is told apart from a frame or packet.

#include <gtest/gtest.h>

#include "engine/crypto/digest.h"
#include "engine/mux/mux_frame.h"
#include "engine/transport/kcp/kcp_packet.h"
#include "engine/transport/kcp/kcp_segment.h"

namespace tovra::engine {
namespace {

crypto::Bytes bytesOf(const std::string& s)
{
    return crypto::asBytes(s);
}

TEST(MuxFrame, FramesParseBackAndShortInputWaits)
{
    struct Case
    {
        const char* name;
        mux::FrameHead head;
        std::string data;
    };
    const Case cases[] = {
        {"new TCP to a name", {1, mux::Status::open, 0, Destination::parse("example.com", 443)}, ""},
        {"new UDP to IPv4 with data",
         {2, mux::Status::open, 0, Destination::parse("10.1.2.3", 53, Network::udp)},
         "query"},
        {"keep UDP to IPv6",
         {3, mux::Status::keep, 0, Destination::parse("2001:db8::1", 4500, Network::udp)},
         "datagram"},
        {"keep TCP bytes", {0xFFFF, mux::Status::keep, 0, std::nullopt}, std::string(3000, 'x')},
        {"end with error", {4, mux::Status::end, mux::kOptionError, std::nullopt}, ""},
        {"keep-alive", {0, mux::Status::keepAlive, 0, std::nullopt}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> wire;
        ASSERT_TRUE(mux::appendFrame(wire, c.head, bytesOf(c.data)));
        wire.push_back(0x77);  // the start of the next frame stays unread
        const auto parsed = mux::parseFrame(wire);
        ASSERT_TRUE(parsed.frame);
        EXPECT_EQ(parsed.frame->size, wire.size() - 1);
        EXPECT_EQ(parsed.frame->head.session, c.head.session);
        EXPECT_EQ(parsed.frame->head.status, c.head.status);
        EXPECT_EQ(parsed.frame->head.option & mux::kOptionError, c.head.option & mux::kOptionError);
        EXPECT_EQ(std::string(parsed.frame->data.begin(), parsed.frame->data.end()), c.data);
        EXPECT_EQ(parsed.frame->head.target.has_value(), c.head.target.has_value());
        if (c.head.target) {
            EXPECT_EQ(parsed.frame->head.target->text(), c.head.target->text());
            EXPECT_EQ(parsed.frame->head.target->network, c.head.target->network);
        }
        for (std::size_t cut = 0; cut < wire.size() - 1; ++cut) {
            const auto partial = mux::parseFrame(crypto::Bytes(wire.data(), cut));
            ASSERT_FALSE(partial.frame) << cut;
            ASSERT_FALSE(partial.malformed) << cut;
        }
    }
}

TEST(MuxFrame, ImpossibleFramesAreMalformed)
{
    const std::vector<std::vector<std::uint8_t>> inputs = {
        {0x00, 0x02, 0x00, 0x01},              // metadata shorter than id, status and option
        {0x00, 0x04, 0x00, 0x01, 0x09, 0x00},  // unknown status
        {0x00, 0x08, 0x00, 0x01, 0x01, 0x00, 0x07, 0x01, 0xBB, 0x01},  // unknown network
        {0x00, 0x08, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01, 0xBB, 0x09},  // unknown address type
    };
    for (const auto& in : inputs)
        EXPECT_TRUE(mux::parseFrame(in).malformed);
}

TEST(KcpPacket, EveryFormSealsAndOpensAndRefusesForgeries)
{
    using kcp::HeaderType;
    std::vector<std::uint8_t> segments;
    kcp::appendData(segments, 0x1234, 0, kcp::DataSegment{7, 42, 40, bytesOf("payload bytes")});
    kcp::appendAck(segments, 0x1234, 0, kcp::AckSegment{300, 41, 6, {41, 43}});
    kcp::appendControl(segments, 0x9999, 0,
                       kcp::ControlSegment{kcp::Command::ping, 1, 2, 3});  // another conversation
    for (const auto header : {HeaderType::none, HeaderType::srtp, HeaderType::utp, HeaderType::wechatVideo,
                              HeaderType::dtls, HeaderType::wireguard})
        for (const std::string seed : {"", "a seed"})
            for (const bool sealed : {true, false}) {
                if (!sealed && !seed.empty())
                    continue;
                SCOPED_TRACE(std::to_string(static_cast<int>(header)) + " seed '" + seed + "' sealed " +
                             std::to_string(sealed));
                kcp::PacketCodec out({header, seed, sealed}), in({header, seed, sealed});
                std::vector<std::uint8_t> packet;
                out.seal(segments, packet);
                EXPECT_EQ(packet.size(), segments.size() + out.overhead());
                auto copy = packet;
                const auto opened = in.open(copy);
                ASSERT_TRUE(opened);
                const auto parsed = kcp::parseSegments(*opened, 0x1234);
                ASSERT_TRUE(parsed);
                ASSERT_EQ(parsed->size(), 2u);
                const auto& data = std::get<kcp::DataSegment>((*parsed)[0]);
                EXPECT_EQ(data.number, 42u);
                EXPECT_EQ(std::string(data.bytes.begin(), data.bytes.end()), "payload bytes");
                EXPECT_EQ(std::get<kcp::AckSegment>((*parsed)[1]).numbers,
                          (std::vector<std::uint32_t>{41, 43}));
                if (!sealed)
                    continue;
                packet.back() ^= 0x01;
                EXPECT_FALSE(in.open(packet));
            }
}

TEST(KcpPacket, SegmentsCutShortAreMalformed)
{
    std::vector<std::uint8_t> segments;
    kcp::appendData(segments, 1, 0, kcp::DataSegment{1, 2, 3, bytesOf("abc")});
    for (std::size_t cut = 1; cut < segments.size(); ++cut)
        EXPECT_FALSE(kcp::parseSegments(crypto::Bytes(segments.data(), cut), 1)) << cut;
}

}  // namespace
}  // namespace tovra::engine
