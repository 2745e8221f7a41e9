#pragma once

// SHAKE128 and SHAKE256 (FIPS 202) as sponges that absorb any number of pieces and squeeze any number of
// times. OpenSSL 3.0 squeezes once per context, which neither VMess's length masks nor ML-DSA's
// samplers can live with, so the Keccak-f[1600] permutation is written out here.

#include <array>
#include <cstdint>

#include "engine/crypto/aead.h"

namespace tovra::engine::crypto {

class Shake
{
public:
    // The rate in bytes names the function.
    enum class Kind : std::size_t { Shake128 = 168, Shake256 = 136 };

    explicit Shake(Kind kind) : _rate(static_cast<std::size_t>(kind)) {}
    void absorb(Bytes data);
    // The first squeeze ends absorbing.
    void squeeze(MutableBytes out);

private:
    void permute();
    std::array<std::uint64_t, 25> _state{};
    std::size_t _rate;
    std::size_t _offset = 0;  // into the current block, absorbing or squeezing
    bool _squeezing = false;
};

}  // namespace tovra::engine::crypto
