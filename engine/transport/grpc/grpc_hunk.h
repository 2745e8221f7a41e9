#pragma once

// The gRPC tunnel's messages. Each gRPC message is a flag byte (0: not compressed), a 4-byte big-endian
// length and a protobuf message: "Hunk" (field 1: the bytes) on "Tun", "MultiHunk" (field 1 repeated) on
// "TunMulti". One field 1 encodes the same in both, so writing is shared; reading takes every field 1.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/common/byte_buffer.h"

namespace tovra::engine::grpc {

inline constexpr std::size_t kMaxPrefix = 5 + 1 + 10;  // gRPC header, tag, varint length

// Writes the gRPC header and the field head for `size` bytes at `out`; gives how many were written.
std::size_t writeHunkPrefix(std::uint8_t* out, std::size_t size);

// Takes the payload bytes out of a stream of gRPC messages, piece by piece.
class HunkReader
{
public:
    enum class Step { bytes, needMore, malformed };
    struct Out
    {
        Step step;
        std::size_t bytes = 0;  // copied into the buffer (Step::bytes)
    };
    // Consumes from `in` what it can; copies payload into `buffer`.
    Out next(ByteBuffer& in, std::span<std::uint8_t> buffer);

private:
    std::uint64_t _messageLeft = 0;  // of the protobuf message
    std::uint64_t _dataLeft = 0;     // of the current field 1
    std::uint64_t _skipLeft = 0;     // of a field we do not read
};

// The request paths of "serviceName": "/<name>/Tun" and "/<name>/TunMulti", or, for a name that starts
// with "/", the path up to its last "/" followed by the first (Tun) or second (TunMulti, else the first)
// of the "|"-separated names after it. Segments are percent-escaped.
std::string tunPath(const std::string& serviceName, bool multi);

}  // namespace tovra::engine::grpc
