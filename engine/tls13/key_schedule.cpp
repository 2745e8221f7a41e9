#include "engine/tls13/key_schedule.h"

#include <stdexcept>

#include <openssl/hmac.h>
#include <openssl/kdf.h>

namespace tovra::engine::tls13 {

namespace {

ByteVector runHkdf(int mode, const EVP_MD* md, Bytes key, Bytes salt, Bytes info, std::size_t size)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    ByteVector out(mode == EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY ? static_cast<std::size_t>(EVP_MD_get_size(md))
                                                            : size);
    std::size_t outSize = out.size();
    const bool ok =
        ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_mode(ctx, mode) == 1 &&
        EVP_PKEY_CTX_set_hkdf_md(ctx, md) == 1 &&
        EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size())) == 1 &&
        (salt.empty() || EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) == 1) &&
        (info.empty() || EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) == 1) &&
        EVP_PKEY_derive(ctx, out.data(), &outSize) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("tls13: HKDF failed");
    out.resize(outSize);
    return out;
}

}  // namespace

ByteVector hkdfExtract(const EVP_MD* md, Bytes salt, Bytes key)
{
    // HKDF takes an empty salt as a string of zeros; OpenSSL wants a key of at least one byte.
    const ByteVector zeros(static_cast<std::size_t>(EVP_MD_get_size(md)), 0);
    return runHkdf(EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY, md, key.empty() ? Bytes(zeros) : key,
                   salt.empty() ? Bytes(zeros) : salt, {}, 0);
}

ByteVector hkdfExpand(const EVP_MD* md, Bytes secret, Bytes info, std::size_t size)
{
    return runHkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, md, secret, {}, info, size);
}

ByteVector hkdf(const EVP_MD* md, Bytes key, Bytes salt, Bytes info, std::size_t size)
{
    return runHkdf(EVP_PKEY_HKDEF_MODE_EXTRACT_AND_EXPAND, md, key, salt, info, size);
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
