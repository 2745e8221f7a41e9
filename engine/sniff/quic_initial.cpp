#include "engine/sniff/quic_initial.h"

#include <cstring>
#include <memory>
#include <string>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "engine/common/big_endian.h"

namespace tovra::engine::netstack {

namespace {

constexpr std::uint32_t kQuicV1 = 1;
constexpr std::array<std::uint8_t, 20> kInitialSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                                         0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                                         0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::size_t kTagLength = 16;
constexpr std::size_t kSampleLength = 16;

struct KdfCtxFree
{
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// HKDF with SHA-256 in one mode (extract only or expand only).
void hkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> saltOrInfo,
          std::span<std::uint8_t> out)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
    EVP_KDF_free(kdf);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                          key.size()),
        OSSL_PARAM_construct_octet_string(mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT
                                                                                 : OSSL_KDF_PARAM_INFO,
                                          const_cast<std::uint8_t*>(saltOrInfo.data()), saltOrInfo.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_KDF_derive(ctx.get(), out.data(), out.size(), params);
}

// HKDF-Expand-Label of TLS 1.3 with an empty context.
void expandLabel(std::span<const std::uint8_t> secret, const std::string& label, std::span<std::uint8_t> out)
{
    const std::string full = "tls13 " + label;
    std::vector<std::uint8_t> info;
    appendBigEndian(info, std::uint16_t(out.size()));
    info.push_back(std::uint8_t(full.size()));
    info.insert(info.end(), full.begin(), full.end());
    info.push_back(0);
    hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, info, out);
}

bool aesEcbBlock(std::span<const std::uint8_t> key, std::span<const std::uint8_t> in, std::uint8_t* out)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    return EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
           EVP_EncryptUpdate(ctx.get(), out, &n, in.data(), int(in.size())) == 1;
}

bool aesGcmOpen(const QuicInitialKeys& keys, std::uint64_t packetNumber, std::span<const std::uint8_t> aad,
                std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& plain)
{
    if (sealed.size() < kTagLength) {
        return false;
    }
    std::array<std::uint8_t, 12> nonce = keys.iv;
    for (int i = 0; i < 8; ++i) {
        nonce[11 - i] ^= std::uint8_t(packetNumber >> (8 * i));
    }
    const auto cipher = sealed.first(sealed.size() - kTagLength);
    std::array<std::uint8_t, kTagLength> tag;
    std::memcpy(tag.data(), sealed.data() + cipher.size(), kTagLength);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    plain.resize(cipher.size());
    int n = 0;
    return EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce.data()) == 1 &&
           EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())) == 1 &&
           EVP_DecryptUpdate(ctx.get(), plain.data(), &n, cipher.data(), int(cipher.size())) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLength), tag.data()) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &n) == 1;
}

}  // namespace

std::optional<std::uint64_t> readQuicVarint(std::span<const std::uint8_t> data, std::size_t& pos)
{
    if (pos >= data.size()) {
        return std::nullopt;
    }
    const std::size_t length = std::size_t(1) << (data[pos] >> 6);
    if (data.size() - pos < length) {
        return std::nullopt;
    }
    std::uint64_t v = data[pos] & 0x3f;
    for (std::size_t i = 1; i < length; ++i) {
        v = (v << 8) | data[pos + i];
    }
    pos += length;
    return v;
}

QuicInitialKeys quicClientInitialKeys(std::span<const std::uint8_t> dcid)
{
    std::array<std::uint8_t, 32> initialSecret, clientSecret;
    hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, dcid, kInitialSaltV1, initialSecret);
    expandLabel(initialSecret, "client in", clientSecret);
    QuicInitialKeys keys;
    expandLabel(clientSecret, "quic key", keys.key);
    expandLabel(clientSecret, "quic iv", keys.iv);
    expandLabel(clientSecret, "quic hp", keys.hp);
    return keys;
}

std::optional<QuicInitialPacket> openQuicInitial(std::span<const std::uint8_t> datagram)
{
    // Long header, fixed bit, type Initial (0).
    if (datagram.size() < 7 || (datagram[0] & 0xf0) != 0xc0) {
        return std::nullopt;
    }
    const std::uint32_t version = readBigEndian<std::uint32_t>(datagram.data() + 1);
    if (version != kQuicV1) {
        return std::nullopt;
    }
    std::size_t pos = 5;
    const std::size_t dcidLength = datagram[pos++];
    if (dcidLength > 20 || pos + dcidLength >= datagram.size()) {
        return std::nullopt;
    }
    const auto dcid = datagram.subspan(pos, dcidLength);
    pos += dcidLength;
    const std::size_t scidLength = datagram[pos++];
    pos += scidLength;
    const auto tokenLength = readQuicVarint(datagram, pos);
    if (!tokenLength || *tokenLength > datagram.size() - pos) {
        return std::nullopt;
    }
    pos += *tokenLength;
    const auto length = readQuicVarint(datagram, pos);
    if (!length || *length > datagram.size() - pos || *length < 4 + kSampleLength) {
        return std::nullopt;
    }
    const std::size_t pnOffset = pos;
    const std::size_t end = pnOffset + *length;

    const QuicInitialKeys keys = quicClientInitialKeys(dcid);
    std::array<std::uint8_t, kSampleLength> mask;
    if (!aesEcbBlock(keys.hp, datagram.subspan(pnOffset + 4, kSampleLength), mask.data())) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> header(datagram.begin(), datagram.begin() + pnOffset + 4);
    header[0] ^= mask[0] & 0x0f;
    const std::size_t pnLength = (header[0] & 0x03) + 1;
    std::uint64_t packetNumber = 0;
    for (std::size_t i = 0; i < pnLength; ++i) {
        header[pnOffset + i] ^= mask[1 + i];
        packetNumber = (packetNumber << 8) | header[pnOffset + i];
    }
    header.resize(pnOffset + pnLength);
    QuicInitialPacket packet;
    if (!aesGcmOpen(keys, packetNumber, header,
                    datagram.subspan(pnOffset + pnLength, end - pnOffset - pnLength), packet.payload)) {
        return std::nullopt;
    }
    packet.length = end;
    return packet;
}

}  // namespace tovra::engine::netstack
