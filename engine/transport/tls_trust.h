#pragma once

#include <openssl/ssl.h>

namespace tovra::engine {

// Loads the system's trusted roots into the store (SSL_CERT_FILE / SSL_CERT_DIR where OpenSSL honours
// them). False when none could be loaded.
bool loadSystemTrust(X509_STORE* store);

inline bool loadSystemTrust(SSL_CTX* context)
{
    return loadSystemTrust(SSL_CTX_get_cert_store(context));
}

}  // namespace tovra::engine
