#include "engine/outbound/shadowsocks_method.h"

#include <array>

#include "engine/crypto/blake3.h"
#include "engine/crypto/digest.h"

namespace tovra::engine {

namespace {

using crypto::AeadKind;

constexpr std::array kMethods = {
    ShadowsocksMethod{"aes-128-gcm", AeadKind::Aes128Gcm, 16, false},
    ShadowsocksMethod{"aes-256-gcm", AeadKind::Aes256Gcm, 32, false},
    ShadowsocksMethod{"chacha20-ietf-poly1305", AeadKind::ChaCha20Poly1305, 32, false},
    ShadowsocksMethod{"chacha20-poly1305", AeadKind::ChaCha20Poly1305, 32, false},
    ShadowsocksMethod{"xchacha20-ietf-poly1305", AeadKind::XChaCha20Poly1305, 32, false},
    ShadowsocksMethod{"2022-blake3-aes-128-gcm", AeadKind::Aes128Gcm, 16, true},
    ShadowsocksMethod{"2022-blake3-aes-256-gcm", AeadKind::Aes256Gcm, 32, true},
    ShadowsocksMethod{"2022-blake3-chacha20-poly1305", AeadKind::ChaCha20Poly1305, 32, true},
};

std::vector<std::uint8_t> deriveKey(std::string_view context, crypto::Bytes key, crypto::Bytes salt)
{
    std::vector<std::uint8_t> material(key.begin(), key.end());
    material.insert(material.end(), salt.begin(), salt.end());
    std::vector<std::uint8_t> out(key.size());
    crypto::blake3DeriveKey(context, material, out);
    return out;
}

}  // namespace

const ShadowsocksMethod* findShadowsocksMethod(std::string_view name)
{
    for (const auto& m : kMethods)
        if (m.name == name)
            return &m;
    return nullptr;
}

Result<ShadowsocksKeys> shadowsocksKeys(const ShadowsocksMethod& method, std::string_view password)
{
    using R = Result<ShadowsocksKeys>;
    ShadowsocksKeys keys;
    if (!method.is2022) {
        if (password.empty())
            return R::failure("empty password");
        keys.key = crypto::bytesToKey(password, method.keySize);
        return keys;
    }
    std::vector<std::vector<std::uint8_t>> all;
    for (std::size_t at = 0;;) {
        const std::size_t end = password.find(':', at);
        std::vector<std::uint8_t> key;
        if (!crypto::fromBase64(password.substr(at, end - at), key) || key.size() != method.keySize)
            return R::failure("the password of " + std::string(method.name) + " must be the base64 of a " +
                              std::to_string(method.keySize) + "-byte key, or several joined by \":\"");
        all.push_back(std::move(key));
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    if (all.size() > 1 && !method.hasIdentityHeaders())
        return R::failure(std::string(method.name) + " has no identity keys (\":\" in the password)");
    keys.key = std::move(all.back());
    all.pop_back();
    keys.identityKeys = std::move(all);
    for (std::size_t i = 0; i < keys.identityKeys.size(); ++i) {
        const auto& next = i + 1 < keys.identityKeys.size() ? keys.identityKeys[i + 1] : keys.key;
        auto hasher = crypto::Blake3::hasher();
        hasher.update(next);
        crypto::Block hash;
        hasher.finalize(hash);
        keys.nextKeyHashes.push_back(hash);
    }
    return keys;
}

std::vector<std::uint8_t> shadowsocksSessionKey(const ShadowsocksMethod& method, crypto::Bytes key,
                                                crypto::Bytes salt)
{
    if (!method.is2022)
        return crypto::hkdfSha1(key, salt, crypto::asBytes("ss-subkey"), method.keySize);
    return deriveKey("shadowsocks 2022 session subkey", key, salt);
}

void appendTcpIdentityHeaders(const ShadowsocksKeys& keys, crypto::Bytes salt, std::vector<std::uint8_t>& out)
{
    for (std::size_t i = 0; i < keys.identityKeys.size(); ++i) {
        crypto::AesBlockCipher cipher(
            deriveKey("shadowsocks 2022 identity subkey", keys.identityKeys[i], salt));
        const std::size_t at = out.size();
        out.resize(at + 16);
        cipher.encrypt(keys.nextKeyHashes[i].data(), out.data() + at);
    }
}

}  // namespace tovra::engine
