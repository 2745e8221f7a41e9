#include "tests/support/pki.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "tests/support/process.h"

namespace tovra::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Extensions = std::vector<std::pair<int, std::string>>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test PKI: ") + what);
}

Key newKey()
{
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "key");
    return key;
}

// A certificate for `key` valid from an hour ago for 30 days (or ending `endsIn` seconds from now), signed
// by the issuer (itself when there is none).
Cert makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
              const Extensions& extensions, long endsIn = 30L * 24 * 3600)
{
    Cert cert(X509_new(), X509_free);
    X509* c = cert.get();
    X509_set_version(c, 2);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    check(BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c)),
          "serial");
    X509_gmtime_adj(X509_getm_notBefore(c), std::min(-3600L, endsIn - 3600));
    X509_gmtime_adj(X509_getm_notAfter(c), endsIn);
    X509_set_pubkey(c, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(c, X509_get_subject_name(issuer ? issuer : c));
    for (const auto& [nid, value] : extensions) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, issuer ? issuer : c, c, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        check(extension != nullptr, value.c_str());
        X509_add_ext(c, extension, -1);
        X509_EXTENSION_free(extension);
    }
    check(X509_sign(c, issuerKey, EVP_sha256()) > 0, "signature");
    return cert;
}

template <class Write>
std::string pem(Write write)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    check(write(out.get()) == 1, "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string certPem(X509* cert)
{
    return pem([cert](BIO* out) { return PEM_write_bio_X509(out, cert); });
}

}  // namespace

TestPki makeTestPki(const std::filesystem::path& dir, const std::vector<std::string>& moreNames)
{
    std::string names = "DNS:peer.test,DNS:localhost,IP:127.0.0.1,IP:::1";
    for (const auto& name : moreNames)
        names += ",DNS:" + name;
    const Key caKey = newKey();
    const Cert ca = makeCert(caKey.get(), "Tovra Test CA", nullptr, caKey.get(),
                             {{NID_basic_constraints, "critical,CA:TRUE"},
                              {NID_key_usage, "critical,keyCertSign,cRLSign"},
                              {NID_subject_key_identifier, "hash"}});
    const Key serverKey = newKey();
    const Extensions leaf = {{NID_basic_constraints, "CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, names},
                             {NID_authority_key_identifier, "keyid"}};
    const Cert server = makeCert(serverKey.get(), "peer.test", ca.get(), caKey.get(), leaf);
    const Cert expired = makeCert(serverKey.get(), "peer.test", ca.get(), caKey.get(), leaf, -24L * 3600);
    TestPki pki{dir / "ca.crt", dir / "server.key", dir / "server.crt", dir / "fullchain.crt",
                dir / "expired.crt"};
    writeFile(pki.caCert, certPem(ca.get()));
    writeFile(pki.serverKey, pem([&](BIO* out) {
                  return PEM_write_bio_PrivateKey(out, serverKey.get(), nullptr, nullptr, 0, nullptr,
                                                  nullptr);
              }));
    writeFile(pki.serverCert, certPem(server.get()));
    writeFile(pki.fullChain, certPem(server.get()) + certPem(ca.get()));
    writeFile(pki.expiredChain, certPem(expired.get()) + certPem(ca.get()));
    return pki;
}

}  // namespace tovra::test
