// Record protection: what opens (padding stripped, the inner type found) and what must not (a flipped
// byte, an all-padding inner plaintext, a plaintext over 2^14, the wrong sequence number).

#include <gtest/gtest.h>

#include "engine/tls13/record_protection.h"

namespace tovra::engine::tls13 {
namespace {

const ByteVector kSecret(32, 0x42);

ByteVector sealed(RecordProtection& p, ContentType type, const std::string& plaintext)
{
    ByteVector out(RecordProtection::sealedSize(plaintext.size()));
    p.seal(type, Bytes(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()),
           out.data());
    return out;
}

TEST(RecordProtection, OpensWhatWasSealedAndStripsPadding)
{
    for (const std::uint16_t code : {0x1301, 0x1302, 0x1303}) {
        const CipherSuite suite = *cipherSuite(code);
        RecordProtection writer(suite, kSecret), reader(suite, kSecret);
        // The inner plaintext "abc", type 23, three zeros of padding: sealed as content "abc\x17\0\0" of type
        // 0.
        ByteVector padded = sealed(writer, ContentType{0}, std::string("abc\x17\0\0", 6));
        const auto opened = reader.open(padded);
        ASSERT_TRUE(opened) << code;
        EXPECT_EQ(opened->type, ContentType::applicationData);
        EXPECT_EQ(std::string(opened->plaintext.begin(), opened->plaintext.end()), "abc");
        ByteVector plain = sealed(writer, ContentType::handshake, "second");
        const auto second = reader.open(plain);
        ASSERT_TRUE(second) << code;
        EXPECT_EQ(second->type, ContentType::handshake);
        EXPECT_EQ(reader.sequence(), 2u);
    }
}

TEST(RecordProtection, RefusesWhatARecordMayNotCarry)
{
    const CipherSuite suite = *cipherSuite(0x1301);
    struct Case
    {
        const char* name;
        std::string content;
        ContentType type;
        bool flip;
        int skipRecords;
    };
    const Case cases[] = {
        {"a flipped byte", "payload", ContentType::applicationData, true, 0},
        {"only padding", std::string(8, '\0'), ContentType{0}, false, 0},
        {"over 2^14", std::string(kMaxPlaintext + 1, 'x'), ContentType::applicationData, false, 0},
        {"out of sequence", "payload", ContentType::applicationData, false, 1},
    };
    for (const Case& c : cases) {
        RecordProtection writer(suite, kSecret), reader(suite, kSecret);
        for (int i = 0; i < c.skipRecords; ++i)
            sealed(writer, ContentType::applicationData, "lost");
        ByteVector record = sealed(writer, c.type, c.content);
        if (c.flip)
            record[kRecordHeaderSize + 2] ^= 1;
        EXPECT_FALSE(reader.open(record)) << c.name;
    }
}

}  // namespace
}  // namespace tovra::engine::tls13
