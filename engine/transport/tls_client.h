#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"

struct ssl_ctx_st;

namespace tovra::engine {

using TlsContext = std::shared_ptr<ssl_ctx_st>;

// A client context that verifies servers against the system's trust store (OpenSSL's default paths;
// SSL_CERT_FILE overrides them), TLS 1.2 or later, with the given ALPN protocols.
TlsContext makeTlsClientContext(const std::vector<std::string>& alpn);

// TLS over any Stream (OpenSSL through a BIO pair): checks the certificate against `serverName`,
// sends it as SNI, and gives a Stream of the plaintext.
Task<Result<StreamPtr>> tlsConnect(StreamPtr raw, TlsContext context, std::string serverName);

}  // namespace tovra::engine
