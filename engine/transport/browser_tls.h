#pragma once

// The "tls" security's client when a "fingerprint" is set: our TLS 1.3 client (tls13/) with that
// browser's ClientHello, its ALPN list unless "alpn" is given, and the same checks as TlsClient: the chain
// against the system's roots and the "certificates" CAs, the name ("verifyPeerCertByName", else the SNI,
// else the address dialled) and the pins.

#include <memory>
#include <string>

#include "engine/tls13/certificate_check.h"
#include "engine/transport/tls.h"

namespace tovra::engine {

namespace tls13 {
struct HelloShape;
}

class BrowserTlsClient
{
public:
    // Fails with the reason when the options cannot be applied (unknown fingerprint, unreadable CA file).
    static Result<std::shared_ptr<BrowserTlsClient>> create(TlsOptions options);

    // Gives a tls13::ClientStream (lower() reaches the stream under the records). A server that answers
    // with TLS 1.2 or older fails with tls13::kOlderTlsAnswer.
    Task<Result<StreamPtr>> connect(StreamPtr raw, std::string serverHost) const;

private:
    BrowserTlsClient(TlsOptions options, const tls13::HelloShape* shape, tls13::TrustStore roots);

    TlsOptions _options;
    const tls13::HelloShape* _shape;
    tls13::TrustStore _roots;
};

}  // namespace tovra::engine
