#include "engine/transport/kcp/kcp_packet.h"

#include "engine/common/big_endian.h"
#include "engine/crypto/digest.h"

namespace tovra::engine::kcp {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kSimpleOverhead = 6;

void put16(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    appendBigEndian(out, static_cast<std::uint16_t>(v));
}

}  // namespace

PacketCodec::PacketCodec(const Form& form) : _header(form.header), _sealed(form.sealed)
{
    if (!form.seed.empty()) {
        const auto hashed = crypto::sha256(crypto::asBytes(form.seed));
        _aead.emplace(crypto::AeadKind::Aes128Gcm, crypto::Bytes(hashed.data(), 16));
    }
    crypto::randomBytes(crypto::MutableBytes(reinterpret_cast<std::uint8_t*>(&_marker), sizeof _marker));
    crypto::randomBytes(crypto::MutableBytes(reinterpret_cast<std::uint8_t*>(&_sequence), 2));
}

std::size_t PacketCodec::headerSize() const
{
    switch (_header) {
    case HeaderType::none: return 0;
    case HeaderType::srtp:
    case HeaderType::utp:
    case HeaderType::wireguard: return 4;
    case HeaderType::wechatVideo:
    case HeaderType::dtls: return 13;
    }
    return 0;
}

std::size_t PacketCodec::overhead() const
{
    if (_aead)
        return headerSize() + kNonceSize + crypto::kAeadTagSize;
    return headerSize() + (_sealed ? kSimpleOverhead : 0);
}

void PacketCodec::appendHeader(std::vector<std::uint8_t>& out)
{
    ++_sequence;
    switch (_header) {
    case HeaderType::none: break;
    case HeaderType::srtp:
        put16(out, (_marker & 0x3FFF) | 0x8000);  // version 2
        put16(out, _sequence);
        break;
    case HeaderType::utp:
        out.insert(out.end(), {0x01, 0x00});  // ST_DATA, version 1; no extension
        put16(out, _marker);
        break;
    case HeaderType::wechatVideo:
        out.insert(out.end(), {0xa1, 0x08});
        appendBigEndian(out, _sequence);
        out.insert(out.end(), {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30});
        break;
    case HeaderType::dtls:
        out.insert(out.end(), {23, 254, 253});  // application data, DTLS 1.2
        put16(out, _marker);
        put16(out, 0);
        appendBigEndian(out, _sequence);
        put16(out, 17 + _sequence % 83);  // a plausible record length
        break;
    case HeaderType::wireguard: out.insert(out.end(), {0x04, 0x00, 0x00, 0x00}); break;
    }
}

void PacketCodec::seal(crypto::Bytes segments, std::vector<std::uint8_t>& out)
{
    out.clear();
    appendHeader(out);
    if (_aead) {
        const std::size_t at = out.size();
        out.resize(at + kNonceSize + segments.size() + crypto::kAeadTagSize);
        crypto::randomBytes(crypto::MutableBytes(out.data() + at, kNonceSize));
        _aead->seal(out.data() + at, segments, out.data() + at + kNonceSize);
        return;
    }
    if (!_sealed) {
        out.insert(out.end(), segments.begin(), segments.end());
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + 4);
    put16(out, static_cast<std::uint32_t>(segments.size()));
    out.insert(out.end(), segments.begin(), segments.end());
    const std::uint32_t hash = crypto::fnv1a32(crypto::Bytes(out.data() + at + 4, out.size() - at - 4));
    writeBigEndian(out.data() + at, hash);
    for (std::size_t i = at + 4; i < out.size(); ++i)
        out[i] ^= out[i - 4];
}

std::optional<crypto::Bytes> PacketCodec::open(std::span<std::uint8_t> packet)
{
    const std::size_t skip = headerSize();
    if (packet.size() <= skip)
        return std::nullopt;
    auto body = packet.subspan(skip);
    if (_aead) {
        if (body.size() < kNonceSize + crypto::kAeadTagSize)
            return std::nullopt;
        const auto sealed = body.subspan(kNonceSize);
        if (!_aead->open(body.data(), sealed, sealed.data()))
            return std::nullopt;
        return crypto::Bytes(sealed.data(), sealed.size() - crypto::kAeadTagSize);
    }
    if (!_sealed)
        return crypto::Bytes(body.data(), body.size());
    if (body.size() < kSimpleOverhead)
        return std::nullopt;
    for (std::size_t i = body.size() - 1; i >= 4; --i)
        body[i] ^= body[i - 4];
    const std::uint32_t hash = readBigEndian<std::uint32_t>(body.data());
    const std::size_t size = readBigEndian<std::uint16_t>(body.data() + 4);
    if (size != body.size() - kSimpleOverhead ||
        crypto::fnv1a32(crypto::Bytes(body.data() + 4, body.size() - 4)) != hash)
        return std::nullopt;
    return crypto::Bytes(body.data() + kSimpleOverhead, size);
}

}  // namespace tovra::engine::kcp
