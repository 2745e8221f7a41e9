#include "engine/outbound/vision_padding.h"

#include "engine/common/big_endian.h"
#include "engine/crypto/digest.h"

namespace tovra::engine::vision {

namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kApplicationDataRecord = 23;
constexpr std::uint8_t kClientHello = 1;
constexpr std::uint8_t kServerHello = 2;
constexpr std::uint16_t kSupportedVersions = 43;
constexpr std::uint16_t kTls13 = 0x0304;
// TLS_AES_128_CCM_8_SHA256: its 8-byte tags are not what the other side expects of a direct copy.
constexpr std::uint16_t kCcm8Suite = 0x1305;

constexpr std::size_t kLongPaddingTarget = 900;
constexpr std::size_t kLongPaddingSpread = 500;
constexpr std::size_t kShortPaddingSpread = 256;

std::size_t randomBelow(std::size_t bound)
{
    std::uint8_t r[4];
    crypto::randomBytes(r);
    return readBigEndian<std::uint32_t>(r) % bound;
}

// A cursor over a ServerHello that gives up (returns false) at the first short read.
class Reader
{
public:
    explicit Reader(Bytes in) : _in(in) {}
    bool skip(std::size_t n)
    {
        if (_in.size() < n)
            return false;
        _in = _in.subspan(n);
        return true;
    }
    bool u8(std::size_t& v)
    {
        if (_in.empty())
            return false;
        v = _in[0];
        return skip(1);
    }
    bool u16(std::size_t& v)
    {
        if (_in.size() < 2)
            return false;
        v = readBigEndian<std::uint16_t>(_in.data());
        return skip(2);
    }
    Bytes rest() const { return _in; }

private:
    Bytes _in;
};

}  // namespace

void TlsWatch::look(Bytes packet, bool fromServer)
{
    if (_left <= 0)
        return;
    --_left;
    if (packet.size() < 6 || packet[0] != kHandshakeRecord || packet[1] != 3)
        return;
    if (!fromServer && packet[5] == kClientHello) {
        _isTls = true;
    } else if (fromServer && packet[2] == 3 && packet[5] == kServerHello) {
        _isTls = _tls12OrLater = true;
        lookAtServerHello(packet);
        _left = 0;  // the server has chosen; nothing later changes the outcome
    }
}

void TlsWatch::lookAtServerHello(Bytes record)
{
    Reader r(record);
    std::size_t sessionId = 0, suite = 0, extensions = 0;
    // Record head, handshake head, legacy version, random.
    if (!r.skip(5 + 4 + 2 + 32) || !r.u8(sessionId) || !r.skip(sessionId) || !r.u16(suite) || !r.skip(1) ||
        !r.u16(extensions))
        return;
    Reader ext(r.rest().first(std::min(extensions, r.rest().size())));
    std::size_t type = 0, length = 0;
    while (ext.u16(type) && ext.u16(length)) {
        if (type == kSupportedVersions && length == 2) {
            std::size_t version = 0;
            _direct = ext.u16(version) && version == kTls13 && suite != kCcm8Suite;
            return;
        }
        if (!ext.skip(length))
            return;
    }
}

bool isWholeApplicationData(Bytes data)
{
    if (data.empty())
        return false;
    while (!data.empty()) {
        if (data.size() < 5 || data[0] != kApplicationDataRecord || data[1] != 3 || data[2] != 3)
            return false;
        const std::size_t length = readBigEndian<std::uint16_t>(data.data() + 3);
        if (data.size() < 5 + length)
            return false;
        data = data.subspan(5 + length);
    }
    return true;
}

void appendBlocks(std::vector<std::uint8_t>& out, Bytes content, Command last, bool longPadding,
                  std::optional<Key16>& userId)
{
    do {
        const Bytes piece = content.first(std::min(content.size(), kMaxContent));
        content = content.subspan(piece.size());
        const Command command = content.empty() ? last : Command::more;
        std::size_t padding = longPadding && piece.size() < kLongPaddingTarget
                                  ? kLongPaddingTarget - piece.size() + randomBelow(kLongPaddingSpread)
                                  : randomBelow(kShortPaddingSpread);
        padding = std::min(padding, kMaxContent - piece.size());
        if (userId) {
            out.insert(out.end(), userId->begin(), userId->end());
            userId.reset();
        }
        out.push_back(static_cast<std::uint8_t>(command));
        appendBigEndian(out, static_cast<std::uint16_t>(piece.size()));
        appendBigEndian(out, static_cast<std::uint16_t>(padding));
        out.insert(out.end(), piece.begin(), piece.end());
        out.resize(out.size() + padding);  // what the padding holds does not matter inside the outer TLS
    } while (!content.empty());
}

BlockParse parseBlock(Bytes in)
{
    if (in.size() < kBlockHead)
        return {};
    if (in[0] > static_cast<std::uint8_t>(Command::direct))
        return {{}, true};
    const std::size_t content = readBigEndian<std::uint16_t>(in.data() + 1);
    const std::size_t padding = readBigEndian<std::uint16_t>(in.data() + 3);
    if (in.size() < kBlockHead + content + padding)
        return {};
    return {
        Block{static_cast<Command>(in[0]), in.subspan(kBlockHead, content), kBlockHead + content + padding},
        false};
}

}  // namespace tovra::engine::vision
