#include "engine/crypto/aead.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

namespace tovra::engine::crypto {

std::size_t aeadKeySize(AeadKind kind)
{
    return kind == AeadKind::Aes128Gcm ? 16 : 32;
}

std::size_t aeadNonceSize(AeadKind kind)
{
    return kind == AeadKind::XChaCha20Poly1305 ? 24 : 12;
}

// OpenSSL has no XChaCha20-Poly1305; libsodium serves that one, with the key kept here.
struct Aead::Context
{
    EVP_CIPHER_CTX* evp = nullptr;
    std::array<std::uint8_t, 32> sodiumKey{};

    ~Context()
    {
        EVP_CIPHER_CTX_free(evp);
        sodium_memzero(sodiumKey.data(), sodiumKey.size());
    }
};

namespace {

const EVP_CIPHER* cipherOf(AeadKind kind)
{
    switch (kind) {
    case AeadKind::Aes128Gcm: return EVP_aes_128_gcm();
    case AeadKind::Aes256Gcm: return EVP_aes_256_gcm();
    case AeadKind::ChaCha20Poly1305: return EVP_chacha20_poly1305();
    case AeadKind::XChaCha20Poly1305: return nullptr;
    }
    return nullptr;
}

}  // namespace

Aead::Aead(AeadKind kind, Bytes key) : _kind(kind), _ctx(std::make_unique<Context>())
{
    if (key.size() != aeadKeySize(kind))
        throw std::invalid_argument("aead: wrong key size");
    if (kind == AeadKind::XChaCha20Poly1305) {
        if (sodium_init() < 0)
            throw std::runtime_error("aead: libsodium failed to start");
        std::memcpy(_ctx->sodiumKey.data(), key.data(), key.size());
        return;
    }
    _ctx->evp = EVP_CIPHER_CTX_new();
    if (!_ctx->evp || EVP_CipherInit_ex2(_ctx->evp, cipherOf(kind), key.data(), nullptr, 1, nullptr) != 1)
        throw std::runtime_error("aead: cipher setup failed");
}

Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

void Aead::seal(const std::uint8_t* nonce, Bytes in, std::uint8_t* out, Bytes aad)
{
    if (_kind == AeadKind::XChaCha20Poly1305) {
        unsigned long long tagLen = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + in.size(), &tagLen, in.data(),
                                                            in.size(), aad.data(), aad.size(), nullptr, nonce,
                                                            _ctx->sodiumKey.data());
        return;
    }
    EVP_CIPHER_CTX* c = _ctx->evp;
    int len = 0;
    // The key schedule stays; only the nonce changes per message. The tag moves through a parameter
    // of our own rather than a ctrl, which OpenSSL 3 would translate into one on every call.
    OSSL_PARAM tag[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + in.size(), kAeadTagSize),
        OSSL_PARAM_construct_end()};
    if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce, 1, nullptr) != 1 ||
        (!aad.empty() && EVP_CipherUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
        EVP_CipherUpdate(c, out, &len, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(c, out + len, &len) != 1 || EVP_CIPHER_CTX_get_params(c, tag) != 1)
        throw std::runtime_error("aead: seal failed");
}

bool Aead::open(const std::uint8_t* nonce, Bytes in, std::uint8_t* out, Bytes aad)
{
    if (in.size() < kAeadTagSize)
        return false;
    const std::size_t n = in.size() - kAeadTagSize;
    if (_kind == AeadKind::XChaCha20Poly1305) {
        return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, in.data(), n, in.data() + n,
                                                                   aad.data(), aad.size(), nonce,
                                                                   _ctx->sodiumKey.data()) == 0;
    }
    EVP_CIPHER_CTX* c = _ctx->evp;
    int len = 0;
    // The expected tag is set first (OpenSSL copies it), so decrypting in place cannot disturb it.
    OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                          const_cast<std::uint8_t*>(in.data() + n),
                                                          kAeadTagSize),
                        OSSL_PARAM_construct_end()};
    if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce, 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_params(c, tag) != 1 ||
        (!aad.empty() && EVP_CipherUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
        EVP_CipherUpdate(c, out, &len, in.data(), static_cast<int>(n)) != 1)
        return false;
    return EVP_CipherFinal_ex(c, out + len, &len) == 1;
}

void incrementNonceLittleEndian(MutableBytes nonce)
{
    for (auto& b : nonce)
        if (++b != 0)
            break;
}

}  // namespace tovra::engine::crypto
