#pragma once

// The chunked AEAD stream shared by Shadowsocks AEAD and Shadowsocks 2022. Each chunk on the wire is
//
//     [payload length, 2 bytes big-endian, sealed: 2 + 16 bytes][payload, sealed: n + 16 bytes]
//
// with one key per direction and a 12-byte little-endian counter nonce (24 bytes for XChaCha20) that
// starts at zero and goes up by one after every seal. Classic Shadowsocks caps a payload at 0x3FFF
// bytes, 2022 at 0xFFFF.

#include <cstdint>
#include <vector>

#include "engine/common/byte_buffer.h"
#include "engine/crypto/aead.h"

namespace tovra::engine {

class AeadChunkWriter
{
public:
    AeadChunkWriter(crypto::Aead aead, std::size_t maxPayload);

    // Bytes that seal() writes for `plainSize` bytes of payload.
    std::size_t sealedSize(std::size_t plainSize) const;
    // Seals `plain` as one or more chunks at out (which has room for sealedSize(plain.size())).
    std::size_t seal(crypto::Bytes plain, std::uint8_t* out);
    // Seals `plain` as one AEAD message without a length chunk (the 2022 headers): plain.size() + 16 bytes.
    std::size_t sealBlock(crypto::Bytes plain, std::uint8_t* out);

private:
    crypto::Aead _aead;
    std::vector<std::uint8_t> _nonce;
    std::size_t _max;
};

class AeadChunkReader
{
public:
    AeadChunkReader(crypto::Aead aead, std::size_t maxPayload);

    enum class Status {
        needMore,
        ready,    // payloadSize() bytes can be opened
        corrupt,  // a tag did not match, or a length is out of range
    };

    // Opens the next length chunk if it has arrived and says whether its payload is complete in `in`.
    Status poll(ByteBuffer& in);
    std::size_t payloadSize() const { return _pending; }
    // After poll() gave ready: opens the payload into out (room for payloadSize()) and consumes it.
    [[nodiscard]] bool openPayload(ByteBuffer& in, std::uint8_t* out);
    // The next payload's length is already known (the 2022 response header carries it).
    void expectPayload(std::size_t size) { _pending = size, _havePending = true; }
    // Opens a sealed block of plainSize bytes without a length chunk; needMore until all of it is in `in`.
    Status openBlock(ByteBuffer& in, std::size_t plainSize, std::uint8_t* out);

private:
    crypto::Aead _aead;
    std::vector<std::uint8_t> _nonce;
    std::size_t _max;
    std::size_t _pending = 0;
    bool _havePending = false;
};

}  // namespace tovra::engine
