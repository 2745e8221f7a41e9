#include "engine/quic/hop_ports.h"

#include <charconv>

#include <sodium.h>

namespace tovra::engine::quic {
namespace {

std::optional<unsigned> number(std::string_view text, unsigned max)
{
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > max)
        return std::nullopt;
    return value;
}

// Low and high of "a-b", or a and a of "a".
std::optional<std::pair<unsigned, unsigned>> span(std::string_view piece, unsigned max)
{
    const auto dash = piece.find('-');
    const auto low = number(piece.substr(0, dash), max);
    const auto high = dash == std::string_view::npos ? low : number(piece.substr(dash + 1), max);
    if (!low || !high || *high < *low)
        return std::nullopt;
    return std::pair{*low, *high};
}

std::uint32_t uniform(std::uint32_t bound)
{
    return bound <= 1 ? 0 : randombytes_uniform(bound);
}

}  // namespace

std::optional<std::vector<HopPorts::Range>> parsePortList(std::string_view text)
{
    std::vector<HopPorts::Range> ranges;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto piece = span(text.substr(0, comma), 65535);
        if (!piece)
            return std::nullopt;
        ranges.push_back(
            {static_cast<std::uint16_t>(piece->first), static_cast<std::uint16_t>(piece->second)});
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    if (ranges.empty())
        return std::nullopt;
    return ranges;
}

std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>>
parseHopInterval(std::string_view text)
{
    const auto seconds = span(text, 86400);
    if (!seconds)
        return std::nullopt;
    return std::pair{std::chrono::milliseconds(seconds->first * 1000),
                     std::chrono::milliseconds(seconds->second * 1000)};
}

std::uint16_t HopPorts::pick(std::uint16_t current) const
{
    std::uint32_t total = 0;
    for (const auto& range : ranges)
        total += range.high - range.low + 1u;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::uint32_t index = uniform(total);
        for (const auto& range : ranges) {
            const std::uint32_t size = range.high - range.low + 1u;
            if (index < size) {
                const auto port = static_cast<std::uint16_t>(range.low + index);
                if (port != current || total == 1)
                    return port;
                break;
            }
            index -= size;
        }
    }
    return current;
}

std::chrono::milliseconds HopPorts::nextInterval() const
{
    const auto spread = static_cast<std::uint32_t>((maxInterval - minInterval).count());
    return minInterval + std::chrono::milliseconds(uniform(spread + 1));
}

}  // namespace tovra::engine::quic
