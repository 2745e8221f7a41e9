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

}  // namespace

const ShadowsocksMethod* findShadowsocksMethod(std::string_view name)
{
    for (const auto& m : kMethods)
        if (m.name == name)
            return &m;
    return nullptr;
}

Result<std::vector<std::uint8_t>> shadowsocksKey(const ShadowsocksMethod& method, std::string_view password)
{
    if (!method.is2022) {
        if (password.empty())
            return Result<std::vector<std::uint8_t>>::failure("empty password");
        return crypto::bytesToKey(password, method.keySize);
    }
    if (password.find(':') != std::string_view::npos)
        return Result<std::vector<std::uint8_t>>::failure("multi-user (identity) keys are not supported");
    std::vector<std::uint8_t> key;
    if (!crypto::fromBase64(password, key) || key.size() != method.keySize)
        return Result<std::vector<std::uint8_t>>::failure(
            "the password of " + std::string(method.name) + " must be the base64 of a "
            + std::to_string(method.keySize) + "-byte key");
    return key;
}

std::vector<std::uint8_t> shadowsocksSessionKey(const ShadowsocksMethod& method, crypto::Bytes key,
                                                crypto::Bytes salt)
{
    if (!method.is2022)
        return crypto::hkdfSha1(key, salt, crypto::asBytes("ss-subkey"), method.keySize);
    std::vector<std::uint8_t> material(key.begin(), key.end());
    material.insert(material.end(), salt.begin(), salt.end());
    std::vector<std::uint8_t> out(method.keySize);
    crypto::blake3DeriveKey("shadowsocks 2022 session subkey", material, out);
    return out;
}

}  // namespace tovra::engine
