#include "engine/transport/tls_trust.h"

namespace tovra::engine {

bool loadSystemTrust(SSL_CTX* context)
{
    // OpenSSL's default paths are the distribution's bundle, overridden by SSL_CERT_FILE/SSL_CERT_DIR.
    return SSL_CTX_set_default_verify_paths(context) == 1;
}

}  // namespace tovra::engine
