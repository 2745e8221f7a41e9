#include "engine/outbound/vmess_body.h"

#include <cstring>

#include "engine/common/big_endian.h"
#include "engine/crypto/digest.h"

namespace tovra::engine {

namespace {

std::optional<crypto::Aead> bodyAead(VmessSecurity security, const Key16& key)
{
    if (security == VmessSecurity::aes128Gcm)
        return crypto::Aead(crypto::AeadKind::Aes128Gcm, key);
    if (security == VmessSecurity::chacha20Poly1305) {
        std::array<std::uint8_t, 32> full;
        const auto first = crypto::md5(key);
        const auto second = crypto::md5(first);
        std::copy(first.begin(), first.end(), full.begin());
        std::copy(second.begin(), second.end(), full.begin() + 16);
        return crypto::Aead(crypto::AeadKind::ChaCha20Poly1305, full);
    }
    return std::nullopt;
}

}  // namespace

VmessBodyCodec::VmessBodyCodec(VmessSecurity security, const Key16& key, const Key16& iv)
    : _aead(bodyAead(security, key)), _mask(iv), _iv(iv)
{
    std::copy(iv.begin() + 2, iv.begin() + 12, _nonce.begin() + 2);
}

const std::uint8_t* VmessBodyCodec::nextNonce()
{
    writeBigEndian(_nonce.data(), _count);
    ++_count;
    return _nonce.data();
}

std::size_t VmessBodyCodec::sealedSize(std::size_t plainSize) const
{
    const std::size_t chunks = plainSize == 0 ? 1 : (plainSize + kMaxPayload - 1) / kMaxPayload;
    return plainSize + chunks * overhead();
}

std::size_t VmessBodyCodec::seal(crypto::Bytes plain, std::uint8_t* out)
{
    std::uint8_t* p = out;
    std::size_t pos = 0;
    do {
        const std::size_t n = std::min(kMaxPayload, plain.size() - pos);
        const std::size_t wire = n + (_aead ? crypto::kAeadTagSize : 0);
        const std::uint16_t masked = static_cast<std::uint16_t>(wire) ^ _mask.nextUint16();
        writeBigEndian(p, masked);
        if (_aead)
            _aead->seal(nextNonce(), plain.subspan(pos, n), p + 2);
        else if (n > 0)
            std::memcpy(p + 2, plain.data() + pos, n);
        p += 2 + wire;
        pos += n;
    } while (pos < plain.size());
    return static_cast<std::size_t>(p - out);
}

VmessBodyCodec::Status VmessBodyCodec::poll(ByteBuffer& in)
{
    if (!_havePending) {
        if (in.size() < 2)
            return Status::needMore;
        _pending = readBigEndian<std::uint16_t>(in.data()) ^ _mask.nextUint16();
        in.consume(2);
        _havePending = true;
        if (_aead && _pending < crypto::kAeadTagSize)
            return Status::corrupt;
    }
    if (in.size() < _pending)
        return Status::needMore;
    if (payloadSize() == 0) {
        std::uint8_t none = 0;
        if (_aead && !_aead->open(nextNonce(), crypto::Bytes(in.data(), _pending), &none))
            return Status::corrupt;
        in.consume(_pending);
        _havePending = false;
        return Status::end;
    }
    return Status::ready;
}

bool VmessBodyCodec::openPayload(ByteBuffer& in, std::uint8_t* out)
{
    if (_aead) {
        if (!_aead->open(nextNonce(), crypto::Bytes(in.data(), _pending), out))
            return false;
    } else {
        std::memcpy(out, in.data(), _pending);
    }
    in.consume(_pending);
    _havePending = false;
    return true;
}

}  // namespace tovra::engine
