#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/big_endian.h"

namespace tovra::engine {
namespace {

TEST(BigEndian, WritesMostSignificantFirstAndReadsItBack)
{
    std::array<std::uint8_t, 8> b{};
    writeBigEndian(b.data(), std::uint16_t(0xa1b2));
    EXPECT_EQ((std::array<std::uint8_t, 2>{b[0], b[1]}), (std::array<std::uint8_t, 2>{0xa1, 0xb2}));
    EXPECT_EQ(readBigEndian<std::uint16_t>(b.data()), 0xa1b2);

    writeBigEndian(b.data(), std::uint32_t(0x01020304));
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[3], 0x04);
    EXPECT_EQ(readBigEndian<std::uint32_t>(b.data()), 0x01020304u);

    writeBigEndian(b.data(), std::uint64_t(0xf1e2d3c4b5a69788));
    EXPECT_EQ(b[0], 0xf1);
    EXPECT_EQ(b[7], 0x88);
    EXPECT_EQ(readBigEndian<std::uint64_t>(b.data()), 0xf1e2d3c4b5a69788u);
}

TEST(BigEndian, CharBytesWithTheHighBitSetReadAsUnsigned)
{
    // char is signed here: a byte of 0xff must not spread its sign into the bytes above it.
    const std::string bytes("\xff\x80\x00\x01", 4);
    EXPECT_EQ(readBigEndian<std::uint16_t>(bytes.data()), 0xff80);
    EXPECT_EQ(readBigEndian<std::uint32_t>(bytes.data()), 0xff800001u);
}

TEST(BigEndian, AppendsToStringsAndByteVectors)
{
    std::string text = "x";
    appendBigEndian(text, std::uint16_t(0x0102));
    EXPECT_EQ(text, std::string("x\x01\x02", 3));

    std::vector<std::uint8_t> bytes;
    appendBigEndian(bytes, std::uint32_t(0xdeadbeef));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef}));
}

}  // namespace
}  // namespace tovra::engine
