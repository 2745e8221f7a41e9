#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tovra::engine::quic {

// The server ports packets hop between ("443,20000-30000") and how long each one is used.
struct HopPorts
{
    struct Range
    {
        std::uint16_t low, high;
    };
    std::vector<Range> ranges;
    std::chrono::milliseconds minInterval{0}, maxInterval{0};

    // A port of the list other than `current` where the list has another; uniform over all ports.
    std::uint16_t pick(std::uint16_t current) const;
    std::chrono::milliseconds nextInterval() const;
};

// "443,20000-30000": none when a piece is not a port or a rising range.
std::optional<std::vector<HopPorts::Range>> parsePortList(std::string_view text);
// "10-30" or "15" (seconds): none when malformed or zero.
std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>>
parseHopInterval(std::string_view text);

}  // namespace tovra::engine::quic
