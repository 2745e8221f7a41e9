#include "engine/crypto/shake128.h"

#include "engine/common/big_endian.h"

namespace tovra::engine::crypto {

Shake128::Shake128(Bytes seed)
{
    _sponge.absorb(seed);
}

std::uint16_t Shake128::nextUint16()
{
    std::uint8_t b[2];
    squeeze(b);
    return readBigEndian<std::uint16_t>(b);
}

}  // namespace tovra::engine::crypto
