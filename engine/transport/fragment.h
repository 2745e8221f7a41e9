#pragma once

// The "fragment" TCP mask: the TLS ClientHello (or, with "packets" "a-b", the a-th to b-th writes) leaves
// in pieces whose sizes are drawn from "length" ("a-b" bytes) with "delays" (milliseconds, "n" or "a-b",
// used in turn) between them, each piece its own write, so that a middlebox that reads only the first
// segment does not see the whole server name.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/stream.h"

namespace tovra::engine {

struct IntRange
{
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
};
// "n" or "a-b" with a <= b; false otherwise.
bool parseIntRange(const std::string& text, IntRange& out);

struct FragmentOptions
{
    bool tlsHello = true;  // "packets" "tlshello"
    IntRange packets{};    // otherwise: which writes (1-based)
    IntRange length{10, 20};
    std::vector<IntRange> delays;
};

StreamPtr wrapFragment(StreamPtr raw, FragmentOptions options);

// Splits `size` bytes into piece sizes drawn from `length` (the last piece takes what is left).
std::vector<std::size_t> fragmentSizes(std::size_t size, IntRange length);

}  // namespace tovra::engine
