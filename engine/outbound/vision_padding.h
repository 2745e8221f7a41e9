#pragma once

// The Vision flow's framing of the first packets of a VLESS connection, both ways:
//
//     [user id (16), on the first block only] | command | content length u16 | padding length u16 |
//     content | padding
//
// command 0: more blocks follow; 1: the blocks end, the rest of the stream goes unframed inside the
// outer TLS; 2: the blocks end and the rest goes over the raw TCP connection, past the outer TLS (the
// carried connection is TLS 1.3 and its records need no second layer). Both sides watch the carried
// connection's first packets for its TLS handshake to choose the command.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/outbound/vmess_header.h"

namespace tovra::engine::vision {

using Bytes = std::span<const std::uint8_t>;

enum class Command : std::uint8_t {
    more = 0,
    end = 1,
    direct = 2,
};

inline constexpr std::size_t kBlockHead = 5;
// A block (user id included) fits the 8 KiB buffers the other side reads into.
inline constexpr std::size_t kMaxBlock = 8192;
inline constexpr std::size_t kMaxContent = kMaxBlock - kBlockHead - 16;
// The first packets in either direction that are looked at for the carried TLS handshake.
inline constexpr int kPacketsToWatch = 8;

// What the first packets of the carried connection showed.
class TlsWatch
{
public:
    // Looks at one packet of the carried connection (from the program, or from its server).
    void look(Bytes packet, bool fromServer);

    bool watching() const { return _left > 0; }
    int left() const { return _left; }
    bool isTls() const { return _isTls; }
    // The server answered with TLS 1.2 or later (a ServerHello of version 0x0303).
    bool tls12OrLater() const { return _tls12OrLater; }
    // TLS 1.3 with a cipher suite whose records can go past the outer TLS unchanged.
    bool canGoDirect() const { return _direct; }

private:
    void lookAtServerHello(Bytes record);

    int _left = kPacketsToWatch;
    bool _isTls = false;
    bool _tls12OrLater = false;
    bool _direct = false;
};

// True when `data` is whole TLS application data records (type 23, version 3.3) and nothing else.
bool isWholeApplicationData(Bytes data);

// Appends `content` as blocks of at most kMaxContent bytes: all but the last with "more", the last with
// `last`. `longPadding` (the handshake's packets) pads short content to about a kilobyte, hiding its size;
// otherwise a few hundred bytes at most. `userId`, when set, goes in front and is then cleared.
void appendBlocks(std::vector<std::uint8_t>& out, Bytes content, Command last, bool longPadding,
                  std::optional<Key16>& userId);

struct Block
{
    Command command = Command::more;
    Bytes content;
    std::size_t size = 0;  // head, content and padding
};
struct BlockParse
{
    std::optional<Block> block;  // none while incomplete
    bool malformed = false;      // an unknown command
};
// The block at the start of `in` (after the user id).
BlockParse parseBlock(Bytes in);

}  // namespace tovra::engine::vision
