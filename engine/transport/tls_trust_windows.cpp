#include "engine/transport/tls_trust.h"

#include <cstdlib>

#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

namespace tovra::engine {

bool loadSystemTrust(X509_STORE* store)
{
    // OpenSSL does not read the Windows certificate store: copy its trusted roots over. A bundle named by
    // SSL_CERT_FILE is added on top, as on other systems.
    bool loaded = false;
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
        loaded = X509_STORE_load_file(store, file) == 1;
    const HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
    if (!system)
        return loaded;
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(system, nullptr); cert;
         cert = CertEnumCertificatesInStore(system, cert)) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (x509) {
            loaded = X509_STORE_add_cert(store, x509) == 1 || loaded;
            X509_free(x509);
        }
    }
    CertCloseStore(system, 0);
    return loaded;
}

}  // namespace tovra::engine
