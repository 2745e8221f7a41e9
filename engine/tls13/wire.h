#pragma once

// Big-endian reading and writing of TLS structures: fixed-size integers and length-prefixed vectors.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/big_endian.h"

namespace tovra::engine::tls13 {

using Bytes = std::span<const std::uint8_t>;
using ByteVector = std::vector<std::uint8_t>;

// Reads from a span; every read past the end marks the reader failed and yields zeros or nothing.
class WireReader
{
public:
    explicit WireReader(Bytes data) : _data(data) {}

    bool ok() const { return _ok; }
    bool empty() const { return _at == _data.size(); }
    std::size_t left() const { return _data.size() - _at; }
    // True when every byte was read and nothing overran.
    bool done() const { return _ok && empty(); }

    std::uint8_t u8() { return static_cast<std::uint8_t>(number(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(number(2)); }
    std::uint32_t u24() { return static_cast<std::uint32_t>(number(3)); }
    Bytes bytes(std::size_t n)
    {
        if (!_ok || left() < n) {
            _ok = false;
            return {};
        }
        const Bytes out = _data.subspan(_at, n);
        _at += n;
        return out;
    }
    // A vector with a 1-, 2- or 3-byte length in front.
    Bytes vector(int lengthSize) { return bytes(number(lengthSize)); }
    WireReader sub(int lengthSize) { return WireReader(vector(lengthSize)); }

private:
    std::size_t number(int size)
    {
        const Bytes b = bytes(static_cast<std::size_t>(size));
        std::size_t v = 0;
        for (std::uint8_t x : b)
            v = v << 8 | x;
        return v;
    }

    Bytes _data;
    std::size_t _at = 0;
    bool _ok = true;
};

class WireWriter
{
public:
    explicit WireWriter(ByteVector& out) : _out(out) {}

    void u8(std::uint8_t v) { _out.push_back(v); }
    void u16(std::uint16_t v) { appendBigEndian(_out, v); }
    void u24(std::uint32_t v) { number(v, 3); }
    void bytes(Bytes b) { _out.insert(_out.end(), b.begin(), b.end()); }
    void text(std::string_view s) { _out.insert(_out.end(), s.begin(), s.end()); }

    // Starts a vector with a length of `lengthSize` bytes; close() fills the length in.
    std::size_t open(int lengthSize)
    {
        const std::size_t at = _out.size();
        _out.resize(at + static_cast<std::size_t>(lengthSize));
        return at;
    }
    void close(std::size_t at, int lengthSize)
    {
        std::size_t n = _out.size() - at - static_cast<std::size_t>(lengthSize);
        for (int i = lengthSize - 1; i >= 0; --i, n >>= 8)
            _out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
    }
    void vector(int lengthSize, Bytes b)
    {
        const std::size_t at = open(lengthSize);
        bytes(b);
        close(at, lengthSize);
    }

private:
    void number(std::uint32_t v, int size)
    {
        for (int i = size - 1; i >= 0; --i)
            _out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    ByteVector& _out;
};

}  // namespace tovra::engine::tls13
