#pragma once

// TLS 1.2/1.3 client over any stream (OpenSSL with memory BIOs, so it can sit on a fragment mask or on
// a proxy chain). The certificate chain is always verified against the system's CAs plus the configured
// "certificates" with usage "verify", and the name is always checked: "verifyPeerCertByName" if set, else
// the SNI ("serverName"), else the server address. "pinnedPeerCertSha256" additionally requires the
// leaf certificate's SHA-256 to be one of the pins. Without a "fingerprint", a later connection to the same
// server resumes with a ticket from an earlier one (tls_session_cache.h); the pins are checked again then.
//
// The "tls" security uses it when no "fingerprint" is set, and for a server that answered our browser
// hello (browser_tls.h) with TLS 1.2. There "fingerprint" shapes the ClientHello as far as OpenSSL allows:
// the order of cipher suites (TLS 1.3 and 1.2), supported groups and signature algorithms of that browser,
// and its status_request, signed_certificate_timestamp and padding extensions. Not reproduced: GREASE values,
// extension order, ALPS, certificate compression, ECH, post-quantum key shares, record_size_limit, delegated
// credentials.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/common/result.h"
#include "engine/stream.h"

namespace tovra::engine {

struct TlsOptions
{
    std::string serverName;
    std::vector<std::string> alpn;
    std::string fingerprint;
    std::vector<std::array<std::uint8_t, 32>> pins;
    std::string verifyName;
    std::vector<std::string> caFiles;
};

class JsonNode;

// The options of a "tlsSettings" object (throws ConfigError naming the member at fault).
TlsOptions tlsOptions(const JsonNode& settings);

// Parses a pin list: SHA-256 values in hex (colons allowed), separated by commas. Empty on error.
std::vector<std::array<std::uint8_t, 32>> parseCertPins(const std::string& text, bool& ok);

// Why the leaf certificate (DER) matches none of the pins; empty when it matches one or there are none.
std::string pinProblem(std::span<const std::uint8_t> leafDer,
                       const std::vector<std::array<std::uint8_t, 32>>& pins);

class TlsClient
{
public:
    // Fails with the reason when the options cannot be applied (unknown fingerprint, unreadable CA file).
    static Result<std::shared_ptr<TlsClient>> create(TlsOptions options);
    ~TlsClient();

    // Runs the handshake over `raw` to `serverHost` (the address dialled, used when no name is set).
    Task<Result<StreamPtr>> connect(StreamPtr raw, std::string serverHost) const;

    struct Context;

private:
    explicit TlsClient(TlsOptions options);
    TlsOptions _options;
    std::unique_ptr<Context> _ctx;
};

}  // namespace tovra::engine
