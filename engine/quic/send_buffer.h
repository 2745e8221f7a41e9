#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include <ngtcp2/ngtcp2.h>

namespace tovra::engine::quic {

// A stream's bytes from the first unacknowledged one to the last queued. QUIC keeps pointers into them
// until they are acknowledged, so chunks never move or grow past their first capacity.
class SendBuffer
{
public:
    static constexpr std::size_t kChunk = 64 * 1024;

    void append(std::span<const std::uint8_t> data);
    // Up to `max` pieces of the bytes not yet handed to QUIC.
    std::size_t unsent(ngtcp2_vec* out, std::size_t max) const;
    void markSent(std::size_t bytes) { _sent += bytes; }
    // Everything below `offset` is acknowledged.
    void acknowledge(std::uint64_t offset);

    std::uint64_t buffered() const { return _written - _base; }
    bool hasUnsent() const { return _sent < _written; }

    bool fin = false;      // queued by the writer
    bool finSent = false;  // handed to QUIC

private:
    std::deque<std::vector<std::uint8_t>> _chunks;
    std::uint64_t _base = 0;  // stream offset of _chunks.front()[0]
    std::uint64_t _sent = 0;
    std::uint64_t _written = 0;
};

}  // namespace tovra::engine::quic
