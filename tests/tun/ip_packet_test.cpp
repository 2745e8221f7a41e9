#include <gtest/gtest.h>

#include "engine/tun/checksum.h"
#include "engine/tun/ip_packet.h"
#include "tests/tun/packet_builder.h"

namespace tovra::engine::netstack {
namespace {

using test::buildTcp;
using test::buildUdp;
using test::checksumsValid;
using test::endpoint;

TEST(Checksum, IncrementalUpdateGivesZeroNotMinusZero)
{
    // The case where the older update formula gave 0xFFFF instead of the right 0x0000.
    const std::uint8_t before[] = {0x55, 0x55}, after[] = {0x32, 0x85};
    EXPECT_EQ(checksumUpdate(0xdd2f, before, after), 0x0000);
}

TEST(Checksum, IncrementalUpdateMatchesFullRecomputation)
{
    std::vector<std::uint8_t> data = {0x45, 0x00, 0x00, 0x3c, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x06,
                                      0x00, 0x00, 0xac, 0x10, 0x0a, 0x63, 0xac, 0x10, 0x0a, 0x0c};
    std::uint16_t stored = checksumFinish(checksumAdd(data));
    for (std::uint32_t seed = 1; seed < 2000; ++seed) {
        const std::size_t at = (seed * 7) % 10 * 2;
        const std::uint8_t before[] = {data[at], data[at + 1]};
        const std::uint8_t after[] = {std::uint8_t(seed * 31), std::uint8_t(seed >> 3)};
        stored = checksumUpdate(stored, before, after);
        data[at] = after[0];
        data[at + 1] = after[1];
        ASSERT_EQ(checksumAdd(data, stored), 0xffff) << "step " << seed;
    }
}

struct RewriteCase
{
    const char* name;
    bool tcp;
    const char *src, *dst, *newSrc, *newDst;
};

class Rewrite : public testing::TestWithParam<RewriteCase>
{
};

TEST_P(Rewrite, KeepsChecksumsValidAndPayloadIntact)
{
    const auto& c = GetParam();
    auto packet = c.tcp ? buildTcp(endpoint(c.src, 40000), endpoint(c.dst, 443), tcpflag::Syn, "hello")
                        : buildUdp(endpoint(c.src, 40000), endpoint(c.dst, 53), "query");
    ASSERT_TRUE(checksumsValid(packet));
    const auto info = parsePacket(packet);
    ASSERT_TRUE(info);
    rewritePacket(packet, *info, endpoint(c.newSrc, 17001), endpoint(c.newDst, 5555));
    EXPECT_TRUE(checksumsValid(packet));
    const auto after = parsePacket(packet);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->source, endpoint(c.newSrc, 17001));
    EXPECT_EQ(after->destination, endpoint(c.newDst, 5555));
    EXPECT_EQ(std::string(packet.begin() + std::ptrdiff_t(after->payloadOffset), packet.end()),
              c.tcp ? "hello" : "query");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rewrite,
    testing::Values(RewriteCase{"Tcp4", true, "172.19.0.1", "93.184.216.34", "172.19.0.2", "172.19.0.1"},
                    RewriteCase{"Udp4", false, "172.19.0.1", "1.1.1.1", "8.8.8.8", "172.19.0.1"},
                    RewriteCase{"Tcp6", true, "fdfe:dcba:9876::1", "2001:db8::10", "fdfe:dcba:9876::2",
                                "fdfe:dcba:9876::1"},
                    RewriteCase{"Udp6", false, "fdfe:dcba:9876::1", "2001:db8::53", "2001:db8::1", "::1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rewrite, KeepsAPartialChecksumThePseudoHeaderSumOfTheNewAddresses)
{
    // With checksum offload the field holds the pseudo-header sum only; ports are not part of it.
    auto pseudoSum = [](const std::vector<std::uint8_t>& packet) {
        const auto info = *parsePacket(packet);
        auto p = test::detail::pseudo(info.source, info.destination, 6, info.size - info.transportOffset);
        return test::detail::slowSum(p);
    };
    for (const auto& [src, dst, newSrc, newDst] :
         {std::tuple{"172.19.0.1", "93.184.216.34", "172.19.0.2", "172.19.0.1"},
          std::tuple{"fdfe:dcba:9876::1", "2001:db8::10", "fdfe:dcba:9876::2", "fdfe:dcba:9876::1"}}) {
        auto packet =
            buildTcp(endpoint(src, 40000), endpoint(dst, 443), tcpflag::Ack, std::string(3000, 'x'));
        const auto info = *parsePacket(packet);
        const std::uint16_t partial = pseudoSum(packet);
        packet[info.transportOffset + 16] = std::uint8_t(partial >> 8);
        packet[info.transportOffset + 17] = std::uint8_t(partial);
        rewritePacket(packet, info, endpoint(newSrc, 17001), endpoint(newDst, 5555), true);
        const std::uint16_t field =
            std::uint16_t((packet[info.transportOffset + 16] << 8) | packet[info.transportOffset + 17]);
        EXPECT_EQ(field, pseudoSum(packet)) << src;
        EXPECT_EQ(parsePacket(packet)->destination, endpoint(newDst, 5555));
    }
}

TEST(Rewrite, LeavesAnAbsentUdpChecksumAbsent)
{
    auto packet = buildUdp(endpoint("10.0.0.1", 1000), endpoint("10.0.0.2", 2000), "x", true);
    const auto info = parsePacket(packet);
    rewritePacket(packet, *info, endpoint("10.9.9.9", 1), endpoint("10.8.8.8", 2));
    EXPECT_EQ(packet[info->transportOffset + 6], 0);
    EXPECT_EQ(packet[info->transportOffset + 7], 0);
    EXPECT_TRUE(checksumsValid(packet));
}

TEST(ParsePacket, RefusesWhatItCannotRewrite)
{
    const auto good = buildTcp(endpoint("10.0.0.1", 1000), endpoint("10.0.0.2", 80), tcpflag::Syn);
    auto fragment = good;
    fragment[6] = 0x20;  // more fragments
    auto icmp = good;
    icmp[9] = 1;
    auto truncated = good;
    truncated.resize(30);
    auto badLength = good;
    badLength[3] = 0xff;
    auto badOffset = good;
    badOffset[20 + 12] = 0xf0;  // TCP header longer than the packet
    std::vector<std::uint8_t> empty, ipv5 = {0x50, 0, 0, 0};
    int i = 0;
    for (auto* p : {&fragment, &icmp, &truncated, &badLength, &badOffset, &empty, &ipv5}) {
        EXPECT_FALSE(parsePacket(*p)) << "case " << i++;
    }
    EXPECT_TRUE(parsePacket(good));
}

TEST(ParsePacket, SkipsIpv6ExtensionHeadersAndIgnoresTrailingBytes)
{
    auto packet = buildUdp(endpoint("2001:db8::1", 5000), endpoint("2001:db8::2", 53), "abc");
    // Insert a destination-options header (8 bytes) between the IPv6 header and UDP.
    std::vector<std::uint8_t> ext = {17, 0, 1, 4, 0, 0, 0, 0};
    packet[6] = 60;
    packet.insert(packet.begin() + 40, ext.begin(), ext.end());
    packet[5] = std::uint8_t(packet[5] + 8);
    packet.push_back(0xee);  // padding after the IP packet
    const auto info = parsePacket(packet);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->transportOffset, 48u);
    EXPECT_EQ(info->destination.port, 53);
    EXPECT_EQ(info->size, packet.size() - 1);
}

TEST(WriteUdpPacket, WritesPacketsThatParseBackWithValidChecksums)
{
    for (const auto& [src, dst] :
         {std::pair{"1.1.1.1", "172.19.0.1"}, std::pair{"2001:db8::53", "fdfe::1"}}) {
        std::vector<std::uint8_t> out(1500);
        const std::string payload = "answer-bytes";
        const std::size_t n =
            writeUdpPacket(out, endpoint(src, 53), endpoint(dst, 40000),
                           {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
        ASSERT_GT(n, 0u);
        out.resize(n);
        EXPECT_TRUE(checksumsValid(out)) << src;
        const auto info = parsePacket(out);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->source, endpoint(src, 53));
        EXPECT_EQ(info->destination, endpoint(dst, 40000));
        EXPECT_EQ(std::string(out.begin() + std::ptrdiff_t(info->payloadOffset), out.end()), payload);
    }
    std::vector<std::uint8_t> small(20);
    const std::uint8_t byte = 0;
    EXPECT_EQ(writeUdpPacket(small, endpoint("1.1.1.1", 1), endpoint("2.2.2.2", 2), {&byte, 1}), 0u);
}

TEST(WriteUdpUnreachable, AnswersFromTheDestinationQuotingTheDatagramWithValidChecksums)
{
    struct Case
    {
        const char* program;
        const char* server;
        std::size_t ipHeader;
        std::uint8_t protocol, type, code;
    };
    for (const Case& c :
         {Case{"172.19.0.2", "142.250.1.1", 20, 1, 3, 3}, Case{"fdfe::2", "2001:db8::1", 40, 58, 1, 4}}) {
        const std::vector<std::uint8_t> quic(1200, 0xc3);
        std::vector<std::uint8_t> out(1500);
        const std::size_t n =
            writeUdpUnreachable(out, endpoint(c.program, 50000), endpoint(c.server, 443), quic);
        ASSERT_GE(n, c.ipHeader + 8 + c.ipHeader + 8) << c.program;
        EXPECT_LE(n, 1280u) << c.program;
        out.resize(n);
        const bool v4 = c.ipHeader == 20;
        EXPECT_EQ(out[v4 ? 9 : 6], c.protocol);
        const std::span<const std::uint8_t> icmp(out.data() + c.ipHeader, n - c.ipHeader);
        EXPECT_EQ(icmp[0], c.type);
        EXPECT_EQ(icmp[1], c.code);
        // The sum over a correct checksum (with ICMPv6's pseudo-header) folds to all ones.
        std::uint32_t sum = checksumAdd(icmp);
        if (!v4) {
            sum = checksumAdd(std::span<const std::uint8_t>(out.data() + 8, 32), sum);
            const std::uint8_t tail[] = {
                0, 0, std::uint8_t(icmp.size() >> 8), std::uint8_t(icmp.size()), 0, 0, 0, 58};
            sum = checksumAdd(tail, sum);
        } else {
            EXPECT_EQ(checksumFinish(checksumAdd({out.data(), 20})), 0);
        }
        EXPECT_EQ(checksumFinish(sum), 0) << c.program;
        // The quoted datagram is the program's own: from its port to the server's 443.
        const std::uint8_t* udp = icmp.data() + 8 + c.ipHeader;
        EXPECT_EQ(udp[0] << 8 | udp[1], 50000) << c.program;
        EXPECT_EQ(udp[2] << 8 | udp[3], 443) << c.program;
    }
}

}  // namespace
}  // namespace tovra::engine::netstack
