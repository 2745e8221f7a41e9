#pragma once

#include <memory>
#include <string>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "engine/transport/tls.h"

namespace tovra::engine::quic {

// The TLS 1.3 side of one QUIC connection (GnuTLS through ngtcp2's crypto helper). The chain is checked
// against the system's roots, SSL_CERT_FILE and the configured CA files, and the name against
// "verifyPeerCertByName", else "serverName", else the server address; pins are checked by checkPins
// once the handshake is done, before anything is sent.
class QuicTls
{
public:
    static Result<std::unique_ptr<QuicTls>> create(const TlsOptions& options, const std::string& serverHost,
                                                   ngtcp2_crypto_conn_ref* connection);
    ~QuicTls();
    QuicTls(const QuicTls&) = delete;
    QuicTls& operator=(const QuicTls&) = delete;

    gnutls_session_t session() const { return _session; }
    // Empty when the leaf certificate matches a pin (or none is set), else the reason.
    std::string checkPins() const;
    // Why the handshake failed, from what GnuTLS saw.
    std::string failure() const;

private:
    QuicTls() = default;

    gnutls_certificate_credentials_t _credentials = nullptr;
    gnutls_session_t _session = nullptr;
    std::vector<std::array<std::uint8_t, 32>> _pins;
};

}  // namespace tovra::engine::quic
