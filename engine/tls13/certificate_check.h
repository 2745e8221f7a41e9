#pragma once

// The server's certificate in a TLS 1.3 handshake: whether its chain is trusted (a policy: the CA
// store and the name, or a protocol's own proof) and the CertificateVerify signature of its leaf.

#include <memory>
#include <string>
#include <vector>

#include "engine/tls13/wire.h"

namespace tovra::engine::tls13 {

class CertificateCheck
{
public:
    virtual ~CertificateCheck() = default;
    // chain[0] is the leaf (DER). Empty when trusted, else why not.
    virtual std::string check(const std::vector<ByteVector>& chain) = 0;
};

// Trusts chains that lead to a CA of `caFiles` (PEM; the system's roots when empty) and name `host`
// (a DNS name or an IP address).
std::unique_ptr<CertificateCheck> caCertificateCheck(std::vector<std::string> caFiles, std::string host);

// Checks a CertificateVerify: `scheme` (RFC 8446 SignatureScheme) over the server's signed content for
// `transcriptHash`, with the leaf's key. Empty when it verifies, else why not.
std::string verifyServerSignature(Bytes leafDer, std::uint16_t scheme, Bytes transcriptHash, Bytes signature);

}  // namespace tovra::engine::tls13
