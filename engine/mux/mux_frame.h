#pragma once

// The multiplexing frames, the same both ways:
//
//     metadata length u16 | session id u16 | status | option | [network | VMess-form address] | [data]
//
// status: 1 new, 2 keep, 3 end, 4 keep-alive; option: 0x01 data follows (length u16 | bytes), 0x02 the
// session ended with an error. A new frame names its network (1 TCP, 2 UDP) and target; a keep frame of a
// UDP session may name the datagram's address the same way. Streams that carry frames open with the
// target "v1.mux.cool":9527 (VMess and VLESS send their mux command instead of an address).

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/common/destination.h"
#include "engine/crypto/aead.h"

namespace tovra::engine::mux {

enum class Status : std::uint8_t {
    open = 1,
    keep = 2,
    end = 3,
    keepAlive = 4,
};

inline constexpr std::uint8_t kOptionData = 0x01;
inline constexpr std::uint8_t kOptionError = 0x02;
// The command VMess and VLESS send, without an address, for a stream of frames.
inline constexpr std::uint8_t kMuxCommand = 3;
inline constexpr std::uint16_t kMaxFrameData = 16 * 1024;

struct FrameHead
{
    std::uint16_t session = 0;
    Status status = Status::keep;
    std::uint8_t option = 0;
    std::optional<Destination> target;  // with its network
};

// Appends one frame; false when the target cannot be written or the data is too long for one frame.
bool appendFrame(std::vector<std::uint8_t>& out, const FrameHead& head, crypto::Bytes data);

struct ParsedFrame
{
    FrameHead head;
    crypto::Bytes data;    // inside the parsed input
    std::size_t size = 0;  // bytes the whole frame took
};
// The frame at the start of `in`: none while incomplete; `malformed` when it cannot be a frame.
struct FrameParse
{
    std::optional<ParsedFrame> frame;
    bool malformed = false;
};
FrameParse parseFrame(crypto::Bytes in);

// The target a stream of frames is opened to, and the test for it.
Destination muxCoolDestination();
bool isMuxCool(const Destination& to);

}  // namespace tovra::engine::mux
