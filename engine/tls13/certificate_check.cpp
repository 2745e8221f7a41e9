#include "engine/tls13/certificate_check.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "engine/common/destination.h"
#include "engine/transport/tls_trust.h"

namespace tovra::engine::tls13 {

namespace {

struct X509Free
{
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parseDer(const ByteVector& der)
{
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != der.data() + der.size())
        cert.reset();
    return cert;
}

class CaCheck final : public CertificateCheck
{
public:
    CaCheck(TrustStore roots, std::string host) : _roots(std::move(roots)), _host(std::move(host)) {}

    std::string check(const std::vector<ByteVector>& chain) override
    {
        if (chain.empty())
            return "no certificate";
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        std::vector<X509Ptr> certs;
        for (const ByteVector& der : chain)
            certs.push_back(parseDer(der));
        std::string why;
        bool ready = untrusted && ctx;
        for (std::size_t i = 1; i < certs.size(); ++i)
            ready = ready && certs[i] && sk_X509_push(untrusted, certs[i].get()) > 0;
        if (!ready || !certs[0])
            why = "unreadable certificate chain";
        else if (X509_STORE_CTX_init(ctx, _roots.get(), certs[0].get(), untrusted) != 1)
            why = "certificate check failed to start";
        else {
            X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
            if (parseIp(_host))
                X509_VERIFY_PARAM_set1_ip_asc(param, _host.c_str());
            else
                X509_VERIFY_PARAM_set1_host(param, _host.c_str(), 0);
            if (X509_verify_cert(ctx) != 1)
                why = std::string("certificate rejected: ") +
                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
        }
        X509_STORE_CTX_free(ctx);
        sk_X509_free(untrusted);
        return why;
    }

private:
    TrustStore _roots;
    std::string _host;
};

// Digest and padding of a TLS 1.3 signature scheme; false for one not allowed in CertificateVerify.
bool schemeParameters(std::uint16_t scheme, const EVP_MD*& md, bool& pss)
{
    pss = false;
    switch (scheme) {
    case 0x0403: md = EVP_sha256(); return true;
    case 0x0503: md = EVP_sha384(); return true;
    case 0x0603: md = EVP_sha512(); return true;
    case 0x0804:
    case 0x0809:
        md = EVP_sha256();
        pss = true;
        return true;
    case 0x0805:
    case 0x080a:
        md = EVP_sha384();
        pss = true;
        return true;
    case 0x0806:
    case 0x080b:
        md = EVP_sha512();
        pss = true;
        return true;
    case 0x0807:
    case 0x0808: md = nullptr; return true;
    default: return false;
    }
}

}  // namespace

Result<TrustStore> loadTrustStore(bool systemRoots, const std::vector<std::string>& caFiles)
{
    TrustStore store(X509_STORE_new(), X509_STORE_free);
    if (!store)
        return Result<TrustStore>::failure("out of memory for the trusted roots");
    if (systemRoots)
        loadSystemTrust(store.get());
    for (const std::string& file : caFiles)
        if (X509_STORE_load_file(store.get(), file.c_str()) != 1)
            return Result<TrustStore>::failure("cannot load the CA file \"" + file + "\"");
    return store;
}

std::unique_ptr<CertificateCheck> caCertificateCheck(TrustStore roots, std::string host)
{
    return std::make_unique<CaCheck>(std::move(roots), std::move(host));
}

std::string verifyServerSignature(Bytes leafDer, std::uint16_t scheme, Bytes transcriptHash, Bytes signature)
{
    const EVP_MD* md = nullptr;
    bool pss = false;
    if (!schemeParameters(scheme, md, pss))
        return "signature scheme " + std::to_string(scheme) + " is not allowed";
    const X509Ptr leaf = parseDer(ByteVector(leafDer.begin(), leafDer.end()));
    EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf.get()) : nullptr;
    if (!key)
        return "unreadable server certificate";
    ByteVector content;
    WireWriter w(content);
    w.text(std::string(64, ' ') + "TLS 1.3, server CertificateVerify");
    w.u8(0);
    w.bytes(transcriptHash);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
    if (ok && pss)
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), content.data(), content.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? std::string() : "the server's CertificateVerify does not verify";
}

}  // namespace tovra::engine::tls13
