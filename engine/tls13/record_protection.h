#pragma once

// The AEAD of one direction of TLS 1.3 records: key and IV from a traffic secret, the per-record nonce
// (IV xor sequence number), the inner content type and its zero padding. The cipher context is prepared
// once per key, not per record.

#include <optional>

#include "engine/crypto/aead.h"
#include "engine/tls13/cipher_suite.h"
#include "engine/tls13/wire.h"

namespace tovra::engine::tls13 {

enum class ContentType : std::uint8_t {
    changeCipherSpec = 20,
    alert = 21,
    handshake = 22,
    applicationData = 23,
};

inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kMaxPlaintext = 1 << 14;
// Ciphertext may exceed the plaintext limit by 256 bytes (RFC 8446 section 5.2).
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;

void writeRecordHeader(std::uint8_t* out, ContentType type, std::size_t length);

class RecordProtection
{
public:
    RecordProtection(const CipherSuite& suite, Bytes trafficSecret);

    const CipherSuite& suite() const { return _suite; }
    const ByteVector& secret() const { return _secret; }
    std::uint64_t sequence() const { return _sequence; }
    // Room one sealed record of `plaintext` bytes takes, header included.
    static std::size_t sealedSize(std::size_t plaintext)
    {
        return kRecordHeaderSize + plaintext + 1 + crypto::kAeadTagSize;
    }

    // Writes header, ciphertext and tag of one record (plaintext at most kMaxPlaintext) to out, which has
    // sealedSize() bytes; out may hold the plaintext at out + kRecordHeaderSize already.
    void seal(ContentType type, Bytes plaintext, std::uint8_t* out);
    // Opens a record in place (header, then ciphertext); gives the inner type and the plaintext.
    // None when the tag does not match or the inner plaintext is malformed.
    struct Opened
    {
        ContentType type;
        std::span<std::uint8_t> plaintext;
    };
    std::optional<Opened> open(std::span<std::uint8_t> record);

private:
    void nonce(std::uint8_t* out) const;

    CipherSuite _suite;
    ByteVector _secret;
    ByteVector _iv;
    crypto::Aead _aead;
    std::uint64_t _sequence = 0;
};

}  // namespace tovra::engine::tls13
