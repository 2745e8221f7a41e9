// ML-DSA-65 verification against Wycheproof's known answers, and the ways a signature, message, context
// or key that is not the signed one must fail.

#include "engine/crypto/mldsa65.h"

#include <functional>

#include <gtest/gtest.h>

#include "engine/crypto/digest.h"
#include "tests/engine/mldsa65_vectors.h"

namespace tovra::engine::crypto {
namespace {

using test::kWycheproofPublicKey;
using test::kWycheproofSignatureNoContext;
using test::kWycheproofSignatureWithContext;

using ByteVector = std::vector<std::uint8_t>;

ByteVector text(std::string_view s)
{
    return {s.begin(), s.end()};
}

// The hint section: 55 indices (the used ones first, the rest zero), then each row's running count.
constexpr std::size_t kHints = kMlDsa65SignatureSize - 61;

TEST(MlDsa65, PublishedSignaturesVerifyAndEveryAlterationFails)
{
    const auto key = MlDsa65PublicKey::parse(fromHex(kWycheproofPublicKey));
    ASSERT_TRUE(key);
    const ByteVector plain = fromHex(kWycheproofSignatureNoContext);
    const ByteVector withContext = fromHex(kWycheproofSignatureWithContext);
    ASSERT_EQ(plain.size(), kMlDsa65SignatureSize);
    // The published one ends its hints with counts 5, 16, 19, 24, 33, 43: twelve zeros of padding.
    ASSERT_EQ(plain[kHints + 55 + 5], 43);

    struct Case
    {
        const char* name;
        bool valid;
        ByteVector signature, message, context;
        std::function<void(ByteVector&)> alter = [](ByteVector&) {};
    };
    const ByteVector hello = text("Hello world"), context = text("Context");
    const std::vector<Case> cases = {
        {"no context", true, plain, hello, {}},
        {"a context", true, withContext, hello, context},
        {"a context the signer did not use", false, plain, hello, context},
        {"no context where the signer used one", false, withContext, hello, {}},
        {"another message", false, plain, text("Hello World"), {}},
        {"an empty message", false, plain, {}, {}},
        {"a context over 255 bytes", false, withContext, hello, ByteVector(256, 'C')},
        {"a bit of the commitment hash flipped",
         false,
         plain,
         hello,
         {},
         [](ByteVector& s) { s[7] ^= 0x10; }},
        {"a bit of z flipped", false, plain, hello, {}, [](ByteVector& s) { s[1000] ^= 0x01; }},
        {"z at its bound γ1",
         false,
         plain,
         hello,
         {},
         [](ByteVector& s) { s[48] = s[49] = 0, s[50] &= 0xF0; }},
        {"a hint index moved", false, plain, hello, {}, [](ByteVector& s) { s[kHints] ^= 0x01; }},
        {"hint indices out of order",
         false,
         plain,
         hello,
         {},
         [](ByteVector& s) { std::swap(s[kHints], s[kHints + 1]); }},
        {"padding after the hints", false, plain, hello, {}, [](ByteVector& s) { s[kHints + 50] = 1; }},
        {"a hint count past ω", false, plain, hello, {}, [](ByteVector& s) { s[kHints + 55 + 5] = 56; }},
        {"hint counts falling", false, plain, hello, {}, [](ByteVector& s) { s[kHints + 55 + 1] = 4; }},
        {"one byte short", false, plain, hello, {}, [](ByteVector& s) { s.pop_back(); }},
        {"one byte long", false, plain, hello, {}, [](ByteVector& s) { s.push_back(0); }},
    };
    for (const Case& c : cases) {
        ByteVector signature = c.signature;
        c.alter(signature);
        EXPECT_EQ(key->verify(c.message, signature, c.context), c.valid) << c.name;
    }
}

TEST(MlDsa65, OtherKeysRefuseTheSignatureAndMalformedKeysDoNotParse)
{
    const ByteVector encoded = fromHex(kWycheproofPublicKey);
    const ByteVector signature = fromHex(kWycheproofSignatureNoContext);
    for (const std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, encoded.size() - 1}) {
        ByteVector other = encoded;  // ρ (the matrix) or t1 changed
        other[at] ^= 0x02;
        const auto key = MlDsa65PublicKey::parse(other);
        ASSERT_TRUE(key);
        EXPECT_FALSE(key->verify(text("Hello world"), signature)) << at;
    }
    EXPECT_FALSE(MlDsa65PublicKey::parse(ByteVector(encoded.begin(), encoded.end() - 1)));
    EXPECT_FALSE(MlDsa65PublicKey::parse(ByteVector()));
}

}  // namespace
}  // namespace tovra::engine::crypto
