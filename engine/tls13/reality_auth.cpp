#include "engine/tls13/reality_auth.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "engine/crypto/digest.h"
#include "engine/tls13/key_schedule.h"
#include "engine/tls13/reality_mldsa65.h"

namespace tovra::engine::tls13 {

RealityAuth::RealityAuth(const RealityIdentity& identity, std::chrono::system_clock::time_point now)
    : _identity(identity), _now(now)
{
}

void RealityAuth::sealHello(std::span<std::uint8_t> message, const HelloPlan& plan)
{
    const auto share = std::find_if(plan.shares.begin(), plan.shares.end(),
                                    [](const KeyShare& s) { return s.group() == kGroupX25519; });
    if (share == plan.shares.end())
        return;  // no proof: the server treats us as a stranger, and the certificate check fails
    const std::optional<ByteVector> shared = x25519(share->privateKey(), _identity.serverPublicKey);
    if (!shared)
        return;
    const Bytes random = message.subspan(kHelloRandomOffset, 32);
    _authKey = hkdf(EVP_sha256(), *shared, random.first(20), crypto::asBytes("REALITY"), kRealityKeySize);

    std::array<std::uint8_t, 16> plain{};
    std::copy(kRealityClientVersion.begin(), kRealityClientVersion.end(), plain.begin());
    const auto seconds = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(_now.time_since_epoch()).count());
    for (int i = 0; i < 4; ++i)
        plain[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seconds >> (24 - 8 * i));
    std::copy(_identity.shortId.begin(), _identity.shortId.end(), plain.begin() + 8);

    // The AAD is the whole hello with a zeroed session id; the sealed id then takes its place.
    const std::span<std::uint8_t> sessionId = message.subspan(kHelloSessionIdOffset, 32);
    std::fill(sessionId.begin(), sessionId.end(), 0);
    const ByteVector aad(message.begin(), message.end());
    crypto::Aead aead(crypto::AeadKind::Aes256Gcm, _authKey);
    aead.seal(random.data() + 20, plain, sessionId.data(), aad);
}

std::string RealityAuth::checkCertificate(const std::vector<ByteVector>& chain)
{
    const char* const stranger = "the server did not prove it holds the REALITY key";
    if (_authKey.empty() || chain.empty())
        return stranger;
    const unsigned char* p = chain[0].data();
    X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(chain[0].size()));
    if (!leaf)
        return stranger;
    std::array<std::uint8_t, 32> key{};
    std::size_t keySize = key.size();
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, leaf);
    EVP_PKEY* pub = X509_get0_pubkey(leaf);
    const bool ed25519 = pub && EVP_PKEY_get_id(pub) == EVP_PKEY_ED25519 &&
                         EVP_PKEY_get_raw_public_key(pub, key.data(), &keySize) == 1;
    const ByteVector expected = hmac(EVP_sha512(), _authKey, key);
    const bool proven = ed25519 && signature &&
                        static_cast<std::size_t>(signature->length) == expected.size() &&
                        CRYPTO_memcmp(signature->data, expected.data(), expected.size()) == 0;
    X509_free(leaf);
    if (!proven)
        return stranger;
    return _identity.mldsa65
               ? checkRealityMlDsa65(*_identity.mldsa65, chain[0], _authKey, key, _helloExchange)
               : std::string();
}

void RealityAuth::helloExchanged(Bytes clientHello, Bytes serverHello)
{
    _helloExchange.assign(clientHello.begin(), clientHello.end());
    _helloExchange.insert(_helloExchange.end(), serverHello.begin(), serverHello.end());
}

}  // namespace tovra::engine::tls13
