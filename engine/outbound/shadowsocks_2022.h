#pragma once

// What the Shadowsocks 2022 stream and packet formats share: big-endian fields and the timestamp check
// that makes a message older (or newer) than 30 s a replay.

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace tovra::engine::ss2022 {

constexpr std::int64_t kMaxClockSkew = 30;

inline std::int64_t unixNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline bool isFresh(std::uint64_t timestamp)
{
    return std::abs(static_cast<std::int64_t>(timestamp) - unixNow()) <= kMaxClockSkew;
}

inline void putBigEndian(std::uint8_t* p, std::uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, v >>= 8)
        p[i] = static_cast<std::uint8_t>(v);
}

inline std::uint64_t getBigEndian(const std::uint8_t* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}

} // namespace tovra::engine::ss2022
