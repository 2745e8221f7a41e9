#include "engine/quic/send_buffer.h"

#include <algorithm>

namespace tovra::engine::quic {

void SendBuffer::append(std::span<const std::uint8_t> data)
{
    while (!data.empty()) {
        if (_chunks.empty() || _chunks.back().size() == _chunks.back().capacity()) {
            _chunks.emplace_back();
            _chunks.back().reserve(kChunk);
        }
        auto& chunk = _chunks.back();
        const std::size_t n = std::min(data.size(), chunk.capacity() - chunk.size());
        chunk.insert(chunk.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
        _written += n;
    }
}

std::size_t SendBuffer::unsent(ngtcp2_vec* out, std::size_t max) const
{
    std::size_t count = 0;
    std::uint64_t offset = _base;
    for (const auto& chunk : _chunks) {
        if (count == max)
            break;
        const std::uint64_t end = offset + chunk.size();
        if (end > _sent) {
            const std::size_t skip = _sent > offset ? static_cast<std::size_t>(_sent - offset) : 0;
            out[count++] = {const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
        }
        offset = end;
    }
    return count;
}

void SendBuffer::acknowledge(std::uint64_t offset)
{
    // A chunk is freed only once full and fully acknowledged: the last one may still grow.
    while (!_chunks.empty() && _chunks.front().size() == _chunks.front().capacity() &&
           _base + _chunks.front().size() <= offset) {
        _base += _chunks.front().size();
        _chunks.pop_front();
    }
}

}  // namespace tovra::engine::quic
