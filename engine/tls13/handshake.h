#pragma once

// The TLS 1.3 client handshake over a record layer: ClientHello (again after HelloRetryRequest),
// ServerHello, EncryptedExtensions, Certificate (or CompressedCertificate), CertificateVerify, Finished, with
// the middlebox change_cipher_spec. On success the record layer holds the application traffic keys.

#include <string>
#include <vector>

#include "engine/common/result.h"
#include "engine/common/task.h"
#include "engine/tls13/client_hello.h"
#include "engine/tls13/record_layer.h"

namespace tovra::engine::tls13 {

class HandshakeHooks
{
public:
    virtual ~HandshakeHooks() = default;
    // The first ClientHello (a handshake message) before it is sent; may rewrite its session id.
    virtual void sealHello(std::span<std::uint8_t> message, const HelloPlan& plan) = 0;
    // Whether the server's chain (leaf first, DER) is trusted: empty when it is, else why not.
    virtual std::string checkCertificate(const std::vector<ByteVector>& chain) = 0;
    // The ClientHello that the ServerHello answers, and that ServerHello (whole handshake messages),
    // before the certificate is checked: for proofs that sign the hello exchange.
    virtual void helloExchanged(Bytes /*clientHello*/, Bytes /*serverHello*/) {}
};

struct HandshakeResult
{
    std::string alpn;       // the protocol the server chose; empty when none
    std::string untrusted;  // why the certificate was not trusted; empty when it was
    std::uint16_t cipherSuite = 0;
    std::uint16_t group = 0;  // of the key exchange
    bool retried = false;     // after HelloRetryRequest
};

// The failure of a handshake that the server answered with TLS 1.2 or older (an old server: a client that
// also speaks TLS 1.2 may try it instead).
inline constexpr std::string_view kOlderTlsAnswer = "tls: the server answered with TLS 1.2 or older";

// Runs the whole handshake; an untrusted certificate still completes it (the caller decides), every
// other fault fails it with the reason.
Task<Result<HandshakeResult>> runHandshake(RecordLayer& records, HelloPlan plan, HandshakeHooks& hooks);

// Messages of the handshake, parsed (exposed for the fuzz target and tests).
struct ServerHello
{
    bool retryRequest = false;
    std::uint16_t cipherSuite = 0;
    std::uint16_t version = 0;  // from supported_versions; 0 when absent
    // The random ends as a TLS 1.3 server's does when it answers an older version (RFC 8446 4.1.3).
    bool downgradeMarked = false;
    std::uint16_t group = 0;
    ByteVector keyShare;  // empty in a HelloRetryRequest
    ByteVector cookie;
    ByteVector sessionId;
};
std::optional<ServerHello> parseServerHello(Bytes body);
// The ALPN protocol of EncryptedExtensions ("" for none); none when malformed.
std::optional<std::string> parseEncryptedExtensions(Bytes body);
// The chain of a Certificate message; none when malformed or empty.
// `body` may also be a CompressedCertificate's, once decompressed.
std::optional<std::vector<ByteVector>> parseCertificate(Bytes body);

}  // namespace tovra::engine::tls13
