#pragma once

// The server's certificate in a TLS 1.3 handshake: whether its chain is trusted (a policy: the CA
// store and the name, or a protocol's own proof) and the CertificateVerify signature of its leaf.

#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "engine/common/result.h"
#include "engine/tls13/wire.h"

namespace tovra::engine::tls13 {

class CertificateCheck
{
public:
    virtual ~CertificateCheck() = default;
    // chain[0] is the leaf (DER). Empty when trusted, else why not.
    virtual std::string check(const std::vector<ByteVector>& chain) = 0;
};

// The roots a chain may lead to: the system's (with SSL_CERT_FILE) when `systemRoots`, and the PEM files
// of `caFiles`. Loaded once and shared by the connections that check against them.
using TrustStore = std::shared_ptr<X509_STORE>;
Result<TrustStore> loadTrustStore(bool systemRoots, const std::vector<std::string>& caFiles);

// Trusts chains that lead to a root of `roots` and name `host` (a DNS name or an IP address).
std::unique_ptr<CertificateCheck> caCertificateCheck(TrustStore roots, std::string host);

// Checks a CertificateVerify: `scheme` (RFC 8446 SignatureScheme) over the server's signed content for
// `transcriptHash`, with the leaf's key. Empty when it verifies, else why not.
std::string verifyServerSignature(Bytes leafDer, std::uint16_t scheme, Bytes transcriptHash, Bytes signature);

}  // namespace tovra::engine::tls13
