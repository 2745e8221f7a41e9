#include "engine/tls13/key_schedule.h"

#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace tovra::engine::tls13 {

namespace {

// Fetched once: OpenSSL 3 would otherwise look HKDF up among its providers for every context, and a
// handshake derives a dozen secrets.
EVP_KDF* hkdfAlgorithm()
{
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

ByteVector runHkdf(int mode, const EVP_MD* md, Bytes key, Bytes salt, Bytes info, std::size_t size)
{
    ByteVector out(mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? static_cast<std::size_t>(EVP_MD_get_size(md))
                                                          : size);
    const auto octets = [](const char* name, Bytes bytes) {
        return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    };
    OSSL_PARAM params[6];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] =
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0);
    params[n++] = octets(OSSL_KDF_PARAM_KEY, key);
    if (!salt.empty())
        params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
    if (!info.empty())
        params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[n] = OSSL_PARAM_construct_end();
    EVP_KDF_CTX* ctx = hkdfAlgorithm() ? EVP_KDF_CTX_new(hkdfAlgorithm()) : nullptr;
    const bool ok = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("tls13: HKDF failed");
    return out;
}

}  // namespace

ByteVector hkdfExtract(const EVP_MD* md, Bytes salt, Bytes key)
{
    // HKDF takes an empty salt as a string of zeros; OpenSSL wants a key of at least one byte.
    const ByteVector zeros(static_cast<std::size_t>(EVP_MD_get_size(md)), 0);
    return runHkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, md, key.empty() ? Bytes(zeros) : key,
                   salt.empty() ? Bytes(zeros) : salt, {}, 0);
}

ByteVector hkdfExpand(const EVP_MD* md, Bytes secret, Bytes info, std::size_t size)
{
    return runHkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, md, secret, {}, info, size);
}

ByteVector hkdf(const EVP_MD* md, Bytes key, Bytes salt, Bytes info, std::size_t size)
{
    return runHkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, md, key, salt, info, size);
}

ByteVector hkdfExpandLabel(const EVP_MD* md, Bytes secret, std::string_view label, Bytes context,
                           std::size_t size)
{
    ByteVector info;
    WireWriter w(info);
    w.u16(static_cast<std::uint16_t>(size));
    const std::size_t at = w.open(1);
    w.text("tls13 ");
    w.text(label);
    w.close(at, 1);
    w.vector(1, context);
    return hkdfExpand(md, secret, info, size);
}

ByteVector digest(const EVP_MD* md, Bytes data)
{
    ByteVector out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1)
        throw std::runtime_error("tls13: digest failed");
    return out;
}

ByteVector hmac(const EVP_MD* md, Bytes key, Bytes data)
{
    ByteVector out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int size = 0;
    if (!HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &size))
        throw std::runtime_error("tls13: HMAC failed");
    out.resize(size);
    return out;
}

KeySchedule::KeySchedule(const CipherSuite& suite) : _suite(suite) {}

ByteVector KeySchedule::deriveSecret(Bytes secret, std::string_view label, Bytes transcriptHash) const
{
    return hkdfExpandLabel(_suite.hash(), secret, label, transcriptHash, _suite.hashSize);
}

void KeySchedule::setHandshakeSecret(Bytes sharedSecret, Bytes transcriptHash)
{
    const EVP_MD* md = _suite.hash();
    const ByteVector early = hkdfExtract(md, {}, {});
    const ByteVector derived = deriveSecret(early, "derived", digest(md, {}));
    _handshakeSecret = hkdfExtract(md, derived, sharedSecret);
    _clientHandshake = deriveSecret(_handshakeSecret, "c hs traffic", transcriptHash);
    _serverHandshake = deriveSecret(_handshakeSecret, "s hs traffic", transcriptHash);
}

void KeySchedule::setMasterSecret(Bytes transcriptHash)
{
    const EVP_MD* md = _suite.hash();
    const ByteVector derived = deriveSecret(_handshakeSecret, "derived", digest(md, {}));
    const ByteVector master = hkdfExtract(md, derived, {});
    _clientApplication = deriveSecret(master, "c ap traffic", transcriptHash);
    _serverApplication = deriveSecret(master, "s ap traffic", transcriptHash);
}

ByteVector KeySchedule::finished(Bytes trafficSecret, Bytes transcriptHash) const
{
    const EVP_MD* md = _suite.hash();
    const ByteVector key = hkdfExpandLabel(md, trafficSecret, "finished", {}, _suite.hashSize);
    return hmac(md, key, transcriptHash);
}

ByteVector nextTrafficSecret(const CipherSuite& suite, Bytes secret)
{
    return hkdfExpandLabel(suite.hash(), secret, "traffic upd", {}, suite.hashSize);
}

}  // namespace tovra::engine::tls13
