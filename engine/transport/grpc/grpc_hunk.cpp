#include "engine/transport/grpc/grpc_hunk.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/common/big_endian.h"

namespace tovra::engine::grpc {

namespace {

constexpr std::uint8_t kDataTag = (1 << 3) | 2;  // field 1, length-delimited
constexpr std::uint64_t kMaxMessage = 64 * 1024 * 1024;

std::size_t putVarint(std::uint8_t* out, std::uint64_t v)
{
    std::size_t n = 0;
    while (v >= 0x80) {
        out[n++] = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    out[n++] = static_cast<std::uint8_t>(v);
    return n;
}

struct Varint
{
    std::uint64_t value = 0;
    std::size_t size = 0;  // 0: incomplete; > 10: malformed
};

Varint getVarint(std::span<const std::uint8_t> in)
{
    Varint v;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (i == 10)
            return {0, 11};
        v.value |= static_cast<std::uint64_t>(in[i] & 0x7F) << (7 * i);
        if (!(in[i] & 0x80)) {
            v.size = i + 1;
            return v;
        }
    }
    return in.size() >= 10 ? Varint{0, 11} : Varint{};
}

// Keeps A-Z a-z 0-9 and what a path segment may hold unescaped.
std::string escapeSegment(const std::string& s)
{
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@", c))
            out += static_cast<char>(c);
        else
            out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
    return out;
}

}  // namespace

std::size_t writeHunkPrefix(std::uint8_t* out, std::size_t size)
{
    std::uint8_t field[11];
    field[0] = kDataTag;
    const std::size_t fieldHead = 1 + putVarint(field + 1, size);
    const std::uint64_t message = fieldHead + size;
    out[0] = 0;
    writeBigEndian(out + 1, static_cast<std::uint32_t>(message));
    std::memcpy(out + 5, field, fieldHead);
    return 5 + fieldHead;
}

HunkReader::Out HunkReader::next(ByteBuffer& in, std::span<std::uint8_t> buffer)
{
    for (;;) {
        if (_dataLeft > 0) {
            if (in.empty())
                return {Step::needMore};
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>({_dataLeft, in.size(), buffer.size()}));
            std::memcpy(buffer.data(), in.data(), n);
            in.consume(n);
            _dataLeft -= n;
            _messageLeft -= n;
            return {Step::bytes, n};
        }
        if (_skipLeft > 0) {
            if (in.empty())
                return {Step::needMore};
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(_skipLeft, in.size()));
            in.consume(n);
            _skipLeft -= n;
            _messageLeft -= n;
            continue;
        }
        if (_messageLeft == 0) {
            if (in.size() < 5)
                return {Step::needMore};
            const std::uint8_t* h = in.data();
            if (h[0] != 0)
                return {Step::malformed};  // compressed: never asked for
            _messageLeft = readBigEndian<std::uint32_t>(h + 1);
            if (_messageLeft > kMaxMessage)
                return {Step::malformed};
            in.consume(5);
            continue;
        }
        // A field's head: its tag, then its length or value.
        const auto window =
            in.bytes().first(static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), _messageLeft)));
        const Varint tag = getVarint(window);
        if (tag.size > 10)
            return {Step::malformed};
        if (tag.size == 0)
            return window.size() == _messageLeft ? Out{Step::malformed} : Out{Step::needMore};
        const unsigned wireType = tag.value & 7;
        std::size_t head = tag.size;
        std::uint64_t length = 0;
        if (wireType == 0 || wireType == 2) {
            const Varint v = getVarint(window.subspan(tag.size));
            if (v.size > 10)
                return {Step::malformed};
            if (v.size == 0)
                return window.size() == _messageLeft ? Out{Step::malformed} : Out{Step::needMore};
            head += v.size;
            length = wireType == 2 ? v.value : 0;
        } else if (wireType == 1) {
            length = 8;
        } else if (wireType == 5) {
            length = 4;
        } else {
            return {Step::malformed};
        }
        if (head + length > _messageLeft)
            return {Step::malformed};
        in.consume(head);
        _messageLeft -= head;
        if (tag.value == kDataTag)
            _dataLeft = length;
        else
            _skipLeft = length;
    }
}

std::string tunPath(const std::string& serviceName, bool multi)
{
    if (serviceName.empty() || serviceName[0] != '/')
        return "/" + escapeSegment(serviceName) + (multi ? "/TunMulti" : "/Tun");
    const auto last = serviceName.rfind('/');
    std::string path;
    for (std::size_t at = 1; at < last;) {
        const auto slash = std::min(serviceName.find('/', at), last);
        path += "/" + escapeSegment(serviceName.substr(at, slash - at));
        at = slash + 1;
    }
    const std::string names = serviceName.substr(last + 1);
    const auto bar = names.find('|');
    std::string name = names.substr(0, bar);
    if (multi && bar != std::string::npos)
        name = names.substr(bar + 1, names.find('|', bar + 1) - bar - 1);
    return path + "/" + escapeSegment(name);
}

}  // namespace tovra::engine::grpc
