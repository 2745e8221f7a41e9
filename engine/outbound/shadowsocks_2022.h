#pragma once

// What the Shadowsocks 2022 stream and packet formats share: the timestamp check that makes a message
// older (or newer) than 30 s a replay.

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

}  // namespace tovra::engine::ss2022
