#pragma once

// AEAD ciphers of the proxy protocols. One object holds one key and reuses its cipher context for every
// seal and open, so the data path never allocates or re-runs the key schedule.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tovra::engine::crypto {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

enum class AeadKind {
    Aes128Gcm,
    Aes256Gcm,
    ChaCha20Poly1305,
    XChaCha20Poly1305,
};

constexpr std::size_t kAeadTagSize = 16;
std::size_t aeadKeySize(AeadKind kind);
std::size_t aeadNonceSize(AeadKind kind);

class Aead
{
public:
    Aead(AeadKind kind, Bytes key);
    ~Aead();
    Aead(Aead&&) noexcept;
    Aead& operator=(Aead&&) noexcept;

    AeadKind kind() const { return _kind; }
    std::size_t nonceSize() const { return aeadNonceSize(_kind); }

    // Writes in.size() + 16 bytes (ciphertext, then tag) to out; out may equal in.data().
    void seal(const std::uint8_t* nonce, Bytes in, std::uint8_t* out, Bytes aad = {});
    // in holds ciphertext and tag; writes in.size() - 16 bytes to out (may equal in.data()).
    // False when the tag does not match or in is shorter than a tag.
    [[nodiscard]] bool open(const std::uint8_t* nonce, Bytes in, std::uint8_t* out, Bytes aad = {});

private:
    struct Context;
    AeadKind _kind;
    std::unique_ptr<Context> _ctx;
};

// Adds one to a little-endian counter nonce, as the chunked AEAD streams do after every seal or open.
void incrementNonceLittleEndian(MutableBytes nonce);

}  // namespace tovra::engine::crypto
