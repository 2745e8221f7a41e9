// A server's CompressedCertificate read back: the test PKI's chain as a Certificate message, compressed
// with brotli and with zlib, gives the chain again; a wrong length, an algorithm we did not offer and a
// broken stream give none.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <zlib.h>

#include "engine/tls13/certificate_compression.h"
#include "engine/tls13/handshake.h"
#include "tests/support/pki.h"
#include "tests/support/process.h"

namespace tovra::engine::tls13 {
namespace {

// The body of a Certificate message holding the chain of `pemFile`.
ByteVector certificateBody(const std::filesystem::path& pemFile)
{
    ByteVector body;
    WireWriter w(body);
    w.u8(0);
    const std::size_t list = w.open(3);
    BIO* in = BIO_new_file(pemFile.c_str(), "r");
    while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        const int n = i2d_X509(cert, &der);
        w.vector(3, Bytes(der, static_cast<std::size_t>(n)));
        w.u16(0);
        OPENSSL_free(der);
        X509_free(cert);
    }
    BIO_free(in);
    w.close(list, 3);
    return body;
}

ByteVector compressed(std::uint16_t algorithm, const ByteVector& body)
{
    ByteVector out(body.size() + 1024);
    if (algorithm == kCompressBrotli) {
        std::size_t size = out.size();
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                              body.data(), &size, out.data());
        out.resize(size);
    } else {
        uLongf size = static_cast<uLongf>(out.size());
        compress(out.data(), &size, body.data(), static_cast<uLong>(body.size()));
        out.resize(size);
    }
    return out;
}

ByteVector compressedCertificate(std::uint16_t algorithm, std::uint32_t length, const ByteVector& data)
{
    ByteVector message;
    WireWriter w(message);
    w.u16(algorithm);
    w.u24(length);
    w.vector(3, data);
    return message;
}

TEST(CompressedCertificate, BrotliAndZlibGiveTheChainBackAndAnythingElseNothing)
{
    tovra::test::TempDir dir;
    const auto pki = tovra::test::makeTestPki(dir.path());
    const ByteVector body = certificateBody(pki.fullChain);
    const std::vector<std::uint16_t> offered = {kCompressZlib, kCompressBrotli};
    for (const std::uint16_t algorithm : {kCompressZlib, kCompressBrotli}) {
        SCOPED_TRACE(algorithm);
        const ByteVector data = compressed(algorithm, body);
        const auto size = static_cast<std::uint32_t>(body.size());
        const auto back = decompressCertificate(compressedCertificate(algorithm, size, data), offered);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, body);
        const auto chain = parseCertificate(*back);
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->size(), 2u);

        EXPECT_FALSE(decompressCertificate(compressedCertificate(algorithm, size + 1, data), offered));
        EXPECT_FALSE(decompressCertificate(compressedCertificate(algorithm, size - 1, data), offered));
        EXPECT_FALSE(
            decompressCertificate(compressedCertificate(algorithm, size, data), {kCompressZlib + 2}));
        ByteVector broken = data;
        broken.resize(broken.size() / 2);
        EXPECT_FALSE(decompressCertificate(compressedCertificate(algorithm, size, broken), offered));
    }
    EXPECT_FALSE(decompressCertificate(compressedCertificate(3, 10, ByteVector(8, 1)), {3}));
}

}  // namespace
}  // namespace tovra::engine::tls13
