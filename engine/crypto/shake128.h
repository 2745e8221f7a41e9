#pragma once

// SHAKE128 as an endless byte stream (absorb once, squeeze any number of times). OpenSSL 3.0 can only
// squeeze once per context, and the VMess length masks need two more bytes for every chunk of a
// connection, so the Keccak-f[1600] permutation is written out here (FIPS 202).

#include <array>
#include <cstdint>

#include "engine/crypto/aead.h"

namespace tovra::engine::crypto {

class Shake128
{
public:
    explicit Shake128(Bytes seed);
    void squeeze(MutableBytes out);
    std::uint16_t nextUint16();  // two bytes, big-endian

private:
    void permute();
    std::array<std::uint64_t, 25> _state{};
    std::size_t _offset = 0;  // bytes of the current rate block already given out
};

}  // namespace tovra::engine::crypto
