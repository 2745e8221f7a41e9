#pragma once

#include <openssl/ssl.h>

namespace tovra::engine {

// Loads the system's trusted roots into the context (SSL_CERT_FILE / SSL_CERT_DIR where OpenSSL honours
// them). False when none could be loaded.
bool loadSystemTrust(SSL_CTX* context);

}  // namespace tovra::engine
