#pragma once

// Network byte order (most significant byte first), as the wire formats the engine speaks use it.
// Bytes may be char, unsigned char or std::uint8_t; the width is the value's type, so a write of an
// int does not compile: say which width the format has.

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace tovra::engine {

template <std::unsigned_integral T, class Byte>
constexpr T readBigEndian(const Byte* p)
{
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v = T((v << 8) | std::uint8_t(p[i]));
    return v;
}

template <std::unsigned_integral T, class Byte>
constexpr void writeBigEndian(Byte* p, T v)
{
    for (std::size_t i = 0; i < sizeof(T); ++i)
        p[i] = Byte(std::uint8_t(v >> (8 * (sizeof(T) - 1 - i))));
}

// Onto the end of a byte container (std::string, std::vector<std::uint8_t>).
template <std::unsigned_integral T, class Container>
void appendBigEndian(Container& out, T v)
{
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(typename Container::value_type(std::uint8_t(v >> (8 * (sizeof(T) - 1 - i)))));
}

}  // namespace tovra::engine
