#include "engine/outbound/aead_chunks.h"

#include "engine/common/big_endian.h"

namespace tovra::engine {

using crypto::kAeadTagSize;

AeadChunkWriter::AeadChunkWriter(crypto::Aead aead, std::size_t maxPayload)
    : _aead(std::move(aead)), _nonce(_aead.nonceSize(), 0), _max(maxPayload)
{
}

std::size_t AeadChunkWriter::sealedSize(std::size_t plainSize) const
{
    const std::size_t chunks = (plainSize + _max - 1) / _max;
    return plainSize + chunks * (2 + 2 * kAeadTagSize);
}

std::size_t AeadChunkWriter::sealBlock(crypto::Bytes plain, std::uint8_t* out)
{
    _aead.seal(_nonce.data(), plain, out);
    crypto::incrementNonceLittleEndian(_nonce);
    return plain.size() + kAeadTagSize;
}

std::size_t AeadChunkWriter::seal(crypto::Bytes plain, std::uint8_t* out)
{
    std::uint8_t* p = out;
    for (std::size_t pos = 0; pos < plain.size();) {
        const std::size_t n = std::min(_max, plain.size() - pos);
        std::uint8_t len[2];
        writeBigEndian(len, static_cast<std::uint16_t>(n));
        p += sealBlock(crypto::Bytes(len, 2), p);
        p += sealBlock(plain.subspan(pos, n), p);
        pos += n;
    }
    return static_cast<std::size_t>(p - out);
}

AeadChunkReader::AeadChunkReader(crypto::Aead aead, std::size_t maxPayload)
    : _aead(std::move(aead)), _nonce(_aead.nonceSize(), 0), _max(maxPayload)
{
}

AeadChunkReader::Status AeadChunkReader::openBlock(ByteBuffer& in, std::size_t plainSize, std::uint8_t* out)
{
    if (in.size() < plainSize + kAeadTagSize)
        return Status::needMore;
    if (!_aead.open(_nonce.data(), crypto::Bytes(in.data(), plainSize + kAeadTagSize), out))
        return Status::corrupt;
    crypto::incrementNonceLittleEndian(_nonce);
    in.consume(plainSize + kAeadTagSize);
    return Status::ready;
}

AeadChunkReader::Status AeadChunkReader::poll(ByteBuffer& in)
{
    if (!_havePending) {
        std::uint8_t len[2];
        const Status s = openBlock(in, 2, len);
        if (s != Status::ready)
            return s;
        _pending = readBigEndian<std::uint16_t>(len);
        _havePending = true;
        if (_pending == 0 || _pending > _max)
            return Status::corrupt;
    }
    return in.size() >= _pending + kAeadTagSize ? Status::ready : Status::needMore;
}

bool AeadChunkReader::openPayload(ByteBuffer& in, std::uint8_t* out)
{
    if (openBlock(in, _pending, out) != Status::ready)
        return false;
    _havePending = false;
    return true;
}

}  // namespace tovra::engine
