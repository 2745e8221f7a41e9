#include "engine/crypto/digest.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

namespace tovra::engine::crypto {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, Bytes data)
{
    std::array<std::uint8_t, N> out{};
    unsigned len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
        throw std::runtime_error("digest failed");
    return out;
}

}  // namespace

Bytes asBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::array<std::uint8_t, 16> md5(Bytes data)
{
    return digest<16>(EVP_md5(), data);
}
std::array<std::uint8_t, 20> sha1(Bytes data)
{
    return digest<20>(EVP_sha1(), data);
}
std::array<std::uint8_t, 28> sha224(Bytes data)
{
    return digest<28>(EVP_sha224(), data);
}
std::array<std::uint8_t, 32> sha256(Bytes data)
{
    return digest<32>(EVP_sha256(), data);
}

std::array<std::uint8_t, 32> hmacSha256(Bytes key, Bytes data)
{
    std::array<std::uint8_t, 32> out{};
    unsigned len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
              &len))
        throw std::runtime_error("hmac failed");
    return out;
}

std::vector<std::uint8_t> hkdfSha1(Bytes key, Bytes salt, Bytes info, std::size_t size)
{
    std::vector<std::uint8_t> out(size);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    std::size_t len = size;
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha1()) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size())) == 1 &&
                    EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) == 1 &&
                    EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == size;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("hkdf failed");
    return out;
}

std::vector<std::uint8_t> bytesToKey(std::string_view password, std::size_t size)
{
    // D_i = MD5(D_{i-1} || password), concatenated until long enough.
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> block;
    while (out.size() < size) {
        block.assign(out.end() - static_cast<std::ptrdiff_t>(out.empty() ? 0 : 16), out.end());
        block.insert(block.end(), password.begin(), password.end());
        const auto d = md5(block);
        out.insert(out.end(), d.begin(), d.end());
    }
    out.resize(size);
    return out;
}

void randomBytes(MutableBytes out)
{
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw std::runtime_error("random source failed");
}

std::string toHex(Bytes data)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::vector<std::uint8_t> fromHex(std::string_view hex)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    if (hex.size() % 2)
        return out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return {};
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

bool fromBase64(std::string_view text, std::vector<std::uint8_t>& out)
{
    std::string t(text);
    for (auto& c : t) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (!t.empty() && t.back() == '=')
        t.pop_back();
    out.assign(t.size() * 3 / 4 + 3, 0);
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), t.data(), t.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
        return false;
    out.resize(len);
    return true;
}

std::string toBase64(Bytes data, bool urlSafeNoPadding)
{
    const int variant =
        urlSafeNoPadding ? sodium_base64_VARIANT_URLSAFE_NO_PADDING : sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::uint32_t fnv1a32(Bytes data)
{
    std::uint32_t h = 0x811C9DC5u;
    for (auto b : data) {
        h ^= b;
        h *= 0x01000193u;
    }
    return h;
}

}  // namespace tovra::engine::crypto
