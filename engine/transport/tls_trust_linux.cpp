#include "engine/transport/tls_trust.h"

namespace tovra::engine {

bool loadSystemTrust(X509_STORE* store)
{
    // OpenSSL's default paths are the distribution's bundle, overridden by SSL_CERT_FILE/SSL_CERT_DIR.
    return X509_STORE_set_default_paths(store) == 1;
}

}  // namespace tovra::engine
