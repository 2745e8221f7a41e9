#pragma once

// ML-DSA-65 signature verification (FIPS 204, the pure form with a context string). A key is expanded
// once (the matrix A and t1 in the NTT domain), so each verification only hashes and multiplies.

#include <array>
#include <cstdint>
#include <optional>

#include "engine/crypto/aead.h"

namespace tovra::engine::crypto {

inline constexpr std::size_t kMlDsa65PublicKeySize = 1952;
inline constexpr std::size_t kMlDsa65SignatureSize = 3309;

class MlDsa65PublicKey
{
public:
    using Poly = std::array<std::int32_t, 256>;
    static constexpr std::size_t kRows = 6, kColumns = 5;

    // None unless `encoded` is kMlDsa65PublicKeySize bytes.
    static std::optional<MlDsa65PublicKey> parse(Bytes encoded);

    // ML-DSA.Verify: whether `signature` is this key's over `message` under `context` (at most 255
    // bytes; longer ones never verify).
    bool verify(Bytes message, Bytes signature, Bytes context = {}) const;

private:
    MlDsa65PublicKey() = default;
    std::array<std::array<Poly, kColumns>, kRows> _a;  // Â
    std::array<Poly, kRows> _t1;                       // NTT(t1 · 2^d)
    std::array<std::uint8_t, 64> _tr;                  // H(pk)
};

}  // namespace tovra::engine::crypto
