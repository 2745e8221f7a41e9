#pragma once

// mKCP segments (all numbers big-endian), several to a packet:
//
//     data: conv u16 | 1 | option | timestamp u32 | number u32 | sending-next u32 | length u16 | bytes
//     ack:  conv u16 | 0 | option | receiving-window u32 | receiving-next u32 | timestamp u32 | count u8 |
//           count numbers u32
//     ping (3) and terminate (2): conv u16 | command | option | sending-next u32 | receiving-next u32 |
//           peer rto u32
//
// Option 0x01: the sender has sent all its data. Timestamps are the sender's milliseconds; an ack echoes
// the timestamp of the newest data it acknowledges.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "engine/crypto/aead.h"

namespace tovra::engine::kcp {

enum class Command : std::uint8_t {
    ack = 0,
    data = 1,
    terminate = 2,
    ping = 3,
};

inline constexpr std::size_t kDataOverhead = 18;
inline constexpr std::size_t kAckOverhead = 17;
inline constexpr std::size_t kControlSize = 16;
inline constexpr std::size_t kMaxAckNumbers = 128;

struct DataSegment
{
    std::uint32_t timestamp = 0;
    std::uint32_t number = 0;
    std::uint32_t sendingNext = 0;
    crypto::Bytes bytes;  // inside the parsed packet
};

struct AckSegment
{
    std::uint32_t receivingWindow = 0;
    std::uint32_t receivingNext = 0;
    std::uint32_t timestamp = 0;
    std::vector<std::uint32_t> numbers;
};

struct ControlSegment
{
    Command command = Command::ping;
    std::uint32_t sendingNext = 0;
    std::uint32_t receivingNext = 0;
    std::uint32_t peerRto = 0;
};

using Segment = std::variant<DataSegment, AckSegment, ControlSegment>;

void appendData(std::vector<std::uint8_t>& out, std::uint16_t conv, std::uint8_t option,
                const DataSegment& s);
void appendAck(std::vector<std::uint8_t>& out, std::uint16_t conv, std::uint8_t option, const AckSegment& s);
void appendControl(std::vector<std::uint8_t>& out, std::uint16_t conv, std::uint8_t option,
                   const ControlSegment& s);

// The segments of one opened packet that belong to `conv`; none when the packet is malformed.
std::optional<std::vector<Segment>> parseSegments(crypto::Bytes in, std::uint16_t conv);

}  // namespace tovra::engine::kcp
