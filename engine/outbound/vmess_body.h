#pragma once

// The VMess body with the chunk and masking options: each chunk is
//
//     [length u16 big-endian XOR the next two bytes of SHAKE128(body IV)][payload]
//
// where the payload is sealed (AES-128-GCM with the body key, or ChaCha20-Poly1305 with
// MD5(key) || MD5(MD5(key))) under the nonce [chunk counter u16 big-endian | IV bytes 2..11], and the
// length counts the tag. Security `none` sends the payload as it is. An empty payload ends the stream.

#include <optional>

#include "engine/common/byte_buffer.h"
#include "engine/crypto/shake128.h"
#include "engine/outbound/vmess_header.h"

namespace tovra::engine {

class VmessBodyCodec
{
public:
    VmessBodyCodec(VmessSecurity security, const Key16& key, const Key16& iv);

    // Payload bytes per chunk, so that a chunk with its tag is at most 16 KiB.
    static constexpr std::size_t kMaxPayload = 16 * 1024 - crypto::kAeadTagSize;

    std::size_t overhead() const { return 2 + (_aead ? crypto::kAeadTagSize : 0); }
    std::size_t sealedSize(std::size_t plainSize) const;
    // Seals `plain` as chunks of at most kMaxPayload bytes; an empty `plain` writes the end-of-stream chunk.
    std::size_t seal(crypto::Bytes plain, std::uint8_t* out);

    enum class Status {
        needMore,
        ready,
        end,
        corrupt,
    };
    Status poll(ByteBuffer& in);
    std::size_t payloadSize() const { return _pending - (_aead ? crypto::kAeadTagSize : 0); }
    [[nodiscard]] bool openPayload(ByteBuffer& in, std::uint8_t* out);

private:
    const std::uint8_t* nextNonce();

    std::optional<crypto::Aead> _aead;
    crypto::Shake128 _mask;
    Key16 _iv;
    std::array<std::uint8_t, 12> _nonce{};
    std::uint16_t _count = 0;
    std::size_t _pending = 0;
    bool _havePending = false;
};

}  // namespace tovra::engine
