#pragma once

// The TLS 1.3 key schedule (RFC 8446 section 7): HKDF over the suite's hash, the handshake and
// application traffic secrets, Finished keys and the traffic-key update.

#include "engine/tls13/cipher_suite.h"
#include "engine/tls13/wire.h"

namespace tovra::engine::tls13 {

ByteVector hkdfExtract(const EVP_MD* md, Bytes salt, Bytes key);
ByteVector hkdfExpand(const EVP_MD* md, Bytes secret, Bytes info, std::size_t size);
// Extract then expand, as protocols outside TLS use HKDF.
ByteVector hkdf(const EVP_MD* md, Bytes key, Bytes salt, Bytes info, std::size_t size);
ByteVector hkdfExpandLabel(const EVP_MD* md, Bytes secret, std::string_view label, Bytes context,
                           std::size_t size);
ByteVector digest(const EVP_MD* md, Bytes data);
ByteVector hmac(const EVP_MD* md, Bytes key, Bytes data);

class KeySchedule
{
public:
    explicit KeySchedule(const CipherSuite& suite);

    const CipherSuite& suite() const { return _suite; }
    // After ServerHello: the (EC)DHE secret and the hash of ClientHello..ServerHello.
    void setHandshakeSecret(Bytes sharedSecret, Bytes transcriptHash);
    // After the server's Finished: the hash of ClientHello..server Finished.
    void setMasterSecret(Bytes transcriptHash);

    const ByteVector& clientHandshake() const { return _clientHandshake; }
    const ByteVector& serverHandshake() const { return _serverHandshake; }
    const ByteVector& clientApplication() const { return _clientApplication; }
    const ByteVector& serverApplication() const { return _serverApplication; }

    // HMAC(finished key of `trafficSecret`, transcript hash).
    ByteVector finished(Bytes trafficSecret, Bytes transcriptHash) const;
    ByteVector transcriptHash(Bytes transcript) const { return digest(_suite.hash(), transcript); }

private:
    ByteVector deriveSecret(Bytes secret, std::string_view label, Bytes transcriptHash) const;

    CipherSuite _suite;
    ByteVector _handshakeSecret;
    ByteVector _clientHandshake, _serverHandshake, _clientApplication, _serverApplication;
};

// The next generation of a traffic secret (KeyUpdate).
ByteVector nextTrafficSecret(const CipherSuite& suite, Bytes secret);

}  // namespace tovra::engine::tls13
