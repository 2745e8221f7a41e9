#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "engine/crypto/aead.h"
#include "engine/crypto/digest.h"
#include "engine/crypto/keccak.h"
#include "engine/crypto/shake128.h"

namespace tovra::engine::crypto {
namespace {

std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t start = 0)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(start + i);
    return v;
}

TEST(Hkdf, Sha1MatchesRfc5869TestCase4)
{
    const std::vector<std::uint8_t> ikm(11, 0x0b);
    const auto okm = hkdfSha1(ikm, counting(13), counting(10, 0xf0), 42);
    EXPECT_EQ(toHex(okm),
              "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
}

TEST(BytesToKey, MatchesOpenSslForEveryKeySize)
{
    for (std::size_t size : {16, 24, 32}) {
        std::vector<std::uint8_t> expected(64);
        const std::string password = "test-password-123";
        EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), nullptr, asBytes(password).data(),
                       static_cast<int>(password.size()), 1, expected.data(), nullptr);
        expected.resize(size);
        EXPECT_EQ(bytesToKey(password, size), expected) << size;
    }
}

TEST(Shake128, EndlessSqueezeEqualsOneShotXof)
{
    const auto seed = counting(16, 0x40);
    std::vector<std::uint8_t> expected(1000);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
    EVP_DigestUpdate(ctx, seed.data(), seed.size());
    EVP_DigestFinalXOF(ctx, expected.data(), expected.size());
    EVP_MD_CTX_free(ctx);

    Shake128 shake(seed);
    std::vector<std::uint8_t> got;
    // Uneven pieces cross the 168-byte rate boundary in different places.
    for (std::size_t piece = 1; got.size() < expected.size(); piece = piece % 7 + 1) {
        std::vector<std::uint8_t> part(std::min(piece, expected.size() - got.size()));
        shake.squeeze(part);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, expected);
}

TEST(Shake, BothWidthsMatchOpenSslWhateverThePieces)
{
    const auto input = counting(700, 0x11);
    for (const auto& [kind, md] : {std::pair{Shake::Kind::Shake128, EVP_shake128()},
                                   std::pair{Shake::Kind::Shake256, EVP_shake256()}}) {
        std::vector<std::uint8_t> expected(900);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, input.data(), input.size());
        EVP_DigestFinalXOF(ctx, expected.data(), expected.size());
        EVP_MD_CTX_free(ctx);

        // Pieces of 1 to 200 bytes cross the rate boundaries (168 and 136 bytes) in different places.
        Shake shake(kind);
        for (std::size_t at = 0, piece = 1; at < input.size(); at += piece, piece = piece * 7 % 200 + 1)
            shake.absorb(Bytes(input).subspan(at, std::min(piece, input.size() - at)));
        std::vector<std::uint8_t> got(expected.size());
        for (std::size_t at = 0, piece = 3; at < got.size(); at += piece, piece = piece * 5 % 190 + 1)
            shake.squeeze(MutableBytes(got).subspan(at, std::min(piece, got.size() - at)));
        EXPECT_EQ(got, expected) << static_cast<std::size_t>(kind);
    }
}

struct AeadCase
{
    AeadKind kind;
    const char* name;
};

class AeadKinds : public ::testing::TestWithParam<AeadCase>
{
};

TEST_P(AeadKinds, SealOpenRoundTripsInPlaceAndRejectsTampering)
{
    const AeadKind kind = GetParam().kind;
    Aead sealer(kind, counting(aeadKeySize(kind), 1));
    Aead opener(kind, counting(aeadKeySize(kind), 1));
    std::vector<std::uint8_t> nonce(aeadNonceSize(kind), 0);
    const auto aad = counting(5, 9);
    for (std::size_t size : {0, 1, 15, 16, 17, 1000, 0x3FFF}) {
        const auto plain = counting(size, 3);
        std::vector<std::uint8_t> buf(plain);
        buf.resize(size + kAeadTagSize);
        sealer.seal(nonce.data(), Bytes(buf.data(), size), buf.data(), aad);
        std::vector<std::uint8_t> sealed = buf;
        ASSERT_TRUE(opener.open(nonce.data(), buf, buf.data(), aad)) << size;
        EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(size)),
                  plain);
        sealed[sealed.size() / 2] ^= 1;
        std::vector<std::uint8_t> out(size + 1);
        EXPECT_FALSE(opener.open(nonce.data(), sealed, out.data(), aad)) << size;
        incrementNonceLittleEndian(nonce);
    }
}

INSTANTIATE_TEST_SUITE_P(All, AeadKinds,
                         ::testing::Values(AeadCase{AeadKind::Aes128Gcm, "Aes128Gcm"},
                                           AeadCase{AeadKind::Aes256Gcm, "Aes256Gcm"},
                                           AeadCase{AeadKind::ChaCha20Poly1305, "ChaCha20Poly1305"},
                                           AeadCase{AeadKind::XChaCha20Poly1305, "XChaCha20Poly1305"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Aead, OpenSslChaChaAgreesWithLibsodium)
{
    const auto key = counting(32, 0x80);
    const auto nonce = counting(12, 0x07);
    const auto plain = counting(300, 0x11);
    std::vector<std::uint8_t> ours(plain.size() + kAeadTagSize), theirs(plain.size() + kAeadTagSize);
    Aead(AeadKind::ChaCha20Poly1305, key).seal(nonce.data(), plain, ours.data());
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &len, plain.data(), plain.size(), nullptr, 0,
                                              nullptr, nonce.data(), key.data());
    EXPECT_EQ(ours, theirs);
}

TEST(Nonce, LittleEndianIncrementCarries)
{
    std::vector<std::uint8_t> n = {0xff, 0xff, 0x00, 0x00};
    incrementNonceLittleEndian(n);
    EXPECT_EQ(n, (std::vector<std::uint8_t>{0, 0, 1, 0}));
}

}  // namespace
}  // namespace tovra::engine::crypto
