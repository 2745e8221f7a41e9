#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::geodata {

// Appends protobuf wire-format fields to a byte string; nested messages are written into their own
// writer first and added as bytes.
class ProtobufWriter
{
public:
    void varintField(unsigned number, std::uint64_t value)
    {
        varint(std::uint64_t(number) << 3);
        varint(value);
    }
    void bytesField(unsigned number, std::string_view bytes)
    {
        varint((std::uint64_t(number) << 3) | 2);
        varint(bytes.size());
        _out.append(bytes);
    }
    const std::string& bytes() const { return _out; }

private:
    void varint(std::uint64_t v)
    {
        while (v >= 0x80) {
            _out.push_back(char((v & 0x7f) | 0x80));
            v >>= 7;
        }
        _out.push_back(char(v));
    }

    std::string _out;
};

}  // namespace tovra::geodata
