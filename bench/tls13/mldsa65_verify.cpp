// ML-DSA-65 verification (our FIPS 204 code) timed against the steps of a handshake that OpenSSL does
// in the same run: an X25519 key share (generate and agree, as our client does per connection) and an
// Ed25519 signature check. Prints microseconds per operation and the ratios.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <openssl/evp.h>

#include "engine/crypto/digest.h"
#include "engine/crypto/mldsa65.h"
#include "engine/tls13/key_share.h"
#include "tests/engine/mldsa65_vectors.h"

using namespace tovra::engine;

namespace {

// Microseconds per call: the best of five rounds of `n` calls, so a busy machine counts less.
double timed(int n, const std::function<bool()>& step)
{
    double best = 1e18;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i)
            if (!step()) {
                std::fprintf(stderr, "a step failed\n");
                std::exit(1);
            }
        const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
        best = std::min(best, spent.count() / n);
    }
    return best;
}

}  // namespace

int main()
{
    const auto encoded = crypto::fromHex(test::kWycheproofPublicKey);
    const auto signature = crypto::fromHex(test::kWycheproofSignatureNoContext);
    const std::string message = "Hello world";
    const auto key = crypto::MlDsa65PublicKey::parse(encoded);
    if (!key)
        return 1;

    const double verify = timed(2000, [&] { return key->verify(crypto::asBytes(message), signature); });
    const double parseAndVerify = timed(300, [&] {
        const auto fresh = crypto::MlDsa65PublicKey::parse(encoded);
        return fresh && fresh->verify(crypto::asBytes(message), signature);
    });

    const tls13::KeyShare server(tls13::kGroupX25519);
    const double x25519 = timed(2000, [&] {
        const tls13::KeyShare client(tls13::kGroupX25519);
        return client.agree(server.publicKey()).has_value();
    });

    EVP_PKEY* edKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    unsigned char edSignature[64];
    std::size_t edSize = sizeof edSignature;
    EVP_MD_CTX* signing = EVP_MD_CTX_new();
    EVP_DigestSignInit(signing, nullptr, nullptr, nullptr, edKey);
    EVP_DigestSign(signing, edSignature, &edSize, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(signing);
    const double ed25519 = timed(2000, [&] {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool ok =
            EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, edKey) == 1 &&
            EVP_DigestVerify(ctx, edSignature, edSize, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    });
    EVP_PKEY_free(edKey);

    std::printf("ML-DSA-65 verify, key expanded once:   %8.1f us\n", verify);
    std::printf("ML-DSA-65 key expansion + verify:      %8.1f us\n", parseAndVerify);
    std::printf("X25519 key share, generate + agree:    %8.1f us  (OpenSSL)\n", x25519);
    std::printf("Ed25519 verify:                        %8.1f us  (OpenSSL)\n", ed25519);
    std::printf("verify / X25519 share: %.2f   verify / Ed25519 verify: %.2f\n", verify / x25519,
                verify / ed25519);
    return 0;
}
