#pragma once

// REALITY's proof on top of TLS 1.3: the client seals its version, the time and its short id into the
// ClientHello's session id under a key shared with the server's X25519 key; the server proves it holds
// that key by signing its temporary certificate with an HMAC under the same shared key.

#include <array>
#include <chrono>
#include <memory>

#include "engine/crypto/mldsa65.h"
#include "engine/tls13/handshake.h"

namespace tovra::engine::tls13 {

inline constexpr std::size_t kRealityKeySize = 32;
inline constexpr std::size_t kRealityShortIdMax = 8;

struct RealityIdentity
{
    std::array<std::uint8_t, kRealityKeySize> serverPublicKey{};
    std::array<std::uint8_t, kRealityShortIdMax> shortId{};  // zero-padded
    // "mldsa65Verify": when set, the server must also sign the exchange with its ML-DSA-65 key.
    std::shared_ptr<const crypto::MlDsa65PublicKey> mldsa65;
};

class RealityAuth final : public HandshakeHooks
{
public:
    explicit RealityAuth(const RealityIdentity& identity,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

    // Seals the session id; needs the hello's X25519 share.
    void sealHello(std::span<std::uint8_t> message, const HelloPlan& plan) override;
    // Trusted only when the leaf is an Ed25519 key whose signature is HMAC-SHA512(shared key, key), and
    // with an ML-DSA-65 key set, when the leaf's ML-DSA-65 signature verifies too.
    std::string checkCertificate(const std::vector<ByteVector>& chain) override;
    void helloExchanged(Bytes clientHello, Bytes serverHello) override;

    const ByteVector& authKey() const { return _authKey; }

private:
    RealityIdentity _identity;
    std::chrono::system_clock::time_point _now;
    ByteVector _authKey;
    ByteVector _helloExchange;  // the ClientHello and ServerHello
};

// The client version in the session id. Servers refuse clients older than their minimum (26.3.27 by
// default in current releases); this is the protocol revision we speak.
inline constexpr std::array<std::uint8_t, 3> kRealityClientVersion = {26, 7, 28};

}  // namespace tovra::engine::tls13
