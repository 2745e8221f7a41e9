#pragma once

// A growable byte queue for the codecs: bytes are appended at the end and consumed from the front; the
// storage is kept between uses so a long transfer allocates once.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tovra::engine {

class ByteBuffer
{
public:
    explicit ByteBuffer(std::size_t capacity = 0) : _storage(capacity) {}

    std::uint8_t* data() { return _storage.data() + _begin; }
    const std::uint8_t* data() const { return _storage.data() + _begin; }
    std::size_t size() const { return _end - _begin; }
    bool empty() const { return _begin == _end; }
    std::span<const std::uint8_t> bytes() const { return {data(), size()}; }

    void consume(std::size_t n)
    {
        _begin += n;
        if (_begin == _end)
            _begin = _end = 0;
    }
    void clear() { _begin = _end = 0; }

    // Room for at least n more bytes at the end; moves what is left to the front before growing.
    std::span<std::uint8_t> prepare(std::size_t n)
    {
        if (_storage.size() - _end < n) {
            if (_begin > 0) {
                std::memmove(_storage.data(), data(), size());
                _end -= _begin;
                _begin = 0;
            }
            if (_storage.size() - _end < n)
                _storage.resize(_end + n);
        }
        return {_storage.data() + _end, _storage.size() - _end};
    }
    void commit(std::size_t n) { _end += n; }

    // Moves up to `room` bytes from the front to out; gives how many.
    std::size_t take(void* out, std::size_t room)
    {
        const std::size_t n = std::min(room, size());
        std::memcpy(out, data(), n);
        consume(n);
        return n;
    }

    void append(std::span<const std::uint8_t> bytes)
    {
        auto room = prepare(bytes.size());
        std::memcpy(room.data(), bytes.data(), bytes.size());
        commit(bytes.size());
    }

private:
    std::vector<std::uint8_t> _storage;
    std::size_t _begin = 0;
    std::size_t _end = 0;
};

}  // namespace tovra::engine
