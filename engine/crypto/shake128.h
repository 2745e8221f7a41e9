#pragma once

// SHAKE128 of one seed as an endless byte stream: VMess needs two more bytes of it for every chunk of a
// connection.

#include <cstdint>

#include "engine/crypto/keccak.h"

namespace tovra::engine::crypto {

class Shake128
{
public:
    explicit Shake128(Bytes seed);
    void squeeze(MutableBytes out) { _sponge.squeeze(out); }
    std::uint16_t nextUint16();  // two bytes, big-endian

private:
    Shake _sponge{Shake::Kind::Shake128};
};

}  // namespace tovra::engine::crypto
