#include "engine/tls13/key_share.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>

namespace tovra::engine::tls13 {

namespace {

const char* curveName(std::uint16_t group)
{
    switch (group) {
    case kGroupP256: return "P-256";
    case kGroupP384: return "P-384";
    default: return nullptr;
    }
}

struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey peerKey(std::uint16_t group, Bytes peerPublic)
{
    if (group == kGroupX25519)
        return Pkey(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curveName(group)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<std::uint8_t*>(peerPublic.data()), peerPublic.size()),
        OSSL_PARAM_construct_end()};
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

std::optional<ByteVector> derive(EVP_PKEY* own, EVP_PKEY* peer)
{
    if (!peer)
        return std::nullopt;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    ByteVector secret(66);
    std::size_t size = secret.size();
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                    EVP_PKEY_derive(ctx, secret.data(), &size) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return std::nullopt;
    secret.resize(size);
    if (std::all_of(secret.begin(), secret.end(), [](std::uint8_t b) { return b == 0; }))
        return std::nullopt;
    return secret;
}

}  // namespace

struct KeyShare::Key
{
    Pkey pkey;
};

bool keyShareSupported(std::uint16_t group)
{
    return group == kGroupX25519 || curveName(group) != nullptr;
}

KeyShare::KeyShare(std::uint16_t group) : _group(group), _key(std::make_unique<Key>())
{
    if (group == kGroupX25519)
        _key->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    else if (const char* curve = curveName(group))
        _key->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    if (!_key->pkey)
        throw std::runtime_error("tls13: no key pair for group " + std::to_string(group));
    _public.resize(133);
    std::size_t size = 0;
    if (EVP_PKEY_get_octet_string_param(_key->pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, _public.data(),
                                        _public.size(), &size) != 1)
        throw std::runtime_error("tls13: public key export failed");
    _public.resize(size);
}

KeyShare::~KeyShare() = default;
KeyShare::KeyShare(KeyShare&&) noexcept = default;
KeyShare& KeyShare::operator=(KeyShare&&) noexcept = default;

std::optional<ByteVector> KeyShare::agree(Bytes peerPublic) const
{
    return derive(_key->pkey.get(), peerKey(_group, peerPublic).get());
}

ByteVector KeyShare::privateKey() const
{
    ByteVector raw(32);
    std::size_t size = raw.size();
    if (_group != kGroupX25519 || EVP_PKEY_get_raw_private_key(_key->pkey.get(), raw.data(), &size) != 1)
        return {};
    return raw;
}

std::optional<ByteVector> x25519(Bytes privateKey, Bytes peerPublic)
{
    const Pkey own(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
    if (!own)
        return std::nullopt;
    return derive(own.get(), peerKey(kGroupX25519, peerPublic).get());
}

}  // namespace tovra::engine::tls13
