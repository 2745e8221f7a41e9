#pragma once

// Ephemeral key pairs of the key_share extension: X25519, P-256 and P-384 (EVP). P-521 is only listed
// among the groups, as browsers do.

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/tls13/wire.h"

namespace tovra::engine::tls13 {

inline constexpr std::uint16_t kGroupX25519 = 0x001d;
inline constexpr std::uint16_t kGroupP256 = 0x0017;
inline constexpr std::uint16_t kGroupP384 = 0x0018;
inline constexpr std::uint16_t kGroupP521 = 0x0019;

bool keyShareSupported(std::uint16_t group);

class KeyShare
{
public:
    // Throws for a group keyShareSupported() refuses.
    explicit KeyShare(std::uint16_t group);
    ~KeyShare();
    KeyShare(KeyShare&&) noexcept;
    KeyShare& operator=(KeyShare&&) noexcept;

    std::uint16_t group() const { return _group; }
    // What goes on the wire: 32 bytes for X25519, an uncompressed point for the NIST curves.
    const ByteVector& publicKey() const { return _public; }
    // The shared secret with the server's share; none when the share is malformed.
    std::optional<ByteVector> agree(Bytes peerPublic) const;
    // The raw private key (X25519 only; empty otherwise), for protocols that reuse the ephemeral key.
    ByteVector privateKey() const;

private:
    struct Key;
    std::uint16_t _group;
    std::unique_ptr<Key> _key;
    ByteVector _public;
};

// X25519 with raw keys: none when either is malformed or the result is all zeros.
std::optional<ByteVector> x25519(Bytes privateKey, Bytes peerPublic);

}  // namespace tovra::engine::tls13
