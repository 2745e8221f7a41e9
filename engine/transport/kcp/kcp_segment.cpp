#include "engine/transport/kcp/kcp_segment.h"

#include "engine/common/big_endian.h"

namespace tovra::engine::kcp {

namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    appendBigEndian(out, v);
}

void putHead(std::vector<std::uint8_t>& out, std::uint16_t conv, Command command, std::uint8_t option)
{
    appendBigEndian(out, conv);
    out.push_back(static_cast<std::uint8_t>(command));
    out.push_back(option);
}

std::uint32_t get16(crypto::Bytes in, std::size_t at)
{
    return readBigEndian<std::uint16_t>(in.data() + at);
}

std::uint32_t get32(crypto::Bytes in, std::size_t at)
{
    return readBigEndian<std::uint32_t>(in.data() + at);
}

}  // namespace

void appendData(std::vector<std::uint8_t>& out, std::uint16_t conv, std::uint8_t option, const DataSegment& s)
{
    putHead(out, conv, Command::data, option);
    put32(out, s.timestamp);
    put32(out, s.number);
    put32(out, s.sendingNext);
    appendBigEndian(out, static_cast<std::uint16_t>(s.bytes.size()));
    out.insert(out.end(), s.bytes.begin(), s.bytes.end());
}

void appendAck(std::vector<std::uint8_t>& out, std::uint16_t conv, std::uint8_t option, const AckSegment& s)
{
    putHead(out, conv, Command::ack, option);
    put32(out, s.receivingWindow);
    put32(out, s.receivingNext);
    put32(out, s.timestamp);
    out.push_back(static_cast<std::uint8_t>(s.numbers.size()));
    for (const auto n : s.numbers)
        put32(out, n);
}

void appendControl(std::vector<std::uint8_t>& out, std::uint16_t conv, std::uint8_t option,
                   const ControlSegment& s)
{
    putHead(out, conv, s.command, option);
    put32(out, s.sendingNext);
    put32(out, s.receivingNext);
    put32(out, s.peerRto);
}

std::optional<std::vector<Segment>> parseSegments(crypto::Bytes in, std::uint16_t conv)
{
    std::vector<Segment> out;
    std::size_t at = 0;
    while (at < in.size()) {
        const crypto::Bytes rest = in.subspan(at);
        if (rest.size() < 4)
            return std::nullopt;
        const bool ours = get16(rest, 0) == conv;
        switch (static_cast<Command>(rest[2])) {
        case Command::data: {
            if (rest.size() < kDataOverhead)
                return std::nullopt;
            const std::size_t size = get16(rest, 16);
            if (rest.size() < kDataOverhead + size)
                return std::nullopt;
            if (ours)
                out.emplace_back(DataSegment{get32(rest, 4), get32(rest, 8), get32(rest, 12),
                                             rest.subspan(kDataOverhead, size)});
            at += kDataOverhead + size;
            break;
        }
        case Command::ack: {
            if (rest.size() < kAckOverhead)
                return std::nullopt;
            const std::size_t count = rest[16];
            if (rest.size() < kAckOverhead + 4 * count)
                return std::nullopt;
            if (ours) {
                AckSegment a{get32(rest, 4), get32(rest, 8), get32(rest, 12), {}};
                for (std::size_t i = 0; i < count; ++i)
                    a.numbers.push_back(get32(rest, kAckOverhead + 4 * i));
                out.emplace_back(std::move(a));
            }
            at += kAckOverhead + 4 * count;
            break;
        }
        case Command::ping:
        case Command::terminate:
            if (rest.size() < kControlSize)
                return std::nullopt;
            if (ours)
                out.emplace_back(ControlSegment{static_cast<Command>(rest[2]), get32(rest, 4), get32(rest, 8),
                                                get32(rest, 12)});
            at += kControlSize;
            break;
        default: return std::nullopt;
        }
    }
    return out;
}

}  // namespace tovra::engine::kcp
