#include "engine/tun/checksum.h"

namespace tovra::engine::netstack {

namespace {

std::uint32_t fold(std::uint32_t sum)
{
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return sum;
}

}  // namespace

std::uint32_t checksumAdd(std::span<const std::uint8_t> bytes, std::uint32_t initial)
{
    // 64-bit accumulator: no carry handling inside the loop for any packet size we can see.
    std::uint64_t sum = initial;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        sum += (std::uint32_t(bytes[i]) << 8) | bytes[i + 1];
    }
    if (i < bytes.size()) {
        sum += std::uint32_t(bytes[i]) << 8;
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return std::uint32_t(sum);
}

std::uint16_t checksumFinish(std::uint32_t sum)
{
    return std::uint16_t(~fold(sum));
}

std::uint16_t checksumUpdate(std::uint16_t stored, std::span<const std::uint8_t> before,
                             std::span<const std::uint8_t> after)
{
    std::uint32_t sum = std::uint16_t(~stored);
    for (std::size_t i = 0; i + 1 < before.size(); i += 2) {
        sum += std::uint16_t(~((before[i] << 8) | before[i + 1]));
        sum += (after[i] << 8) | after[i + 1];
    }
    return std::uint16_t(~fold(sum));
}

}  // namespace tovra::engine::netstack
