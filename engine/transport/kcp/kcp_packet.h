#pragma once

// One mKCP packet on the wire:  header | sealed segments.
//
// The header only disguises the packet (the receiver skips its size): "srtp" 4 bytes, "utp" 4,
// "wechat-video" 13, "dtls" 13 (a DTLS 1.2 record head), "wireguard" 4, "none" 0.
// Configurations that name a "header" or a "seed" (the original form) seal the segments: without a seed as
// FNV-1a32(length u16 | segments) | length u16 | segments, every byte from the fifth on XORed with the
// (already XORed) byte four before it; with a seed as nonce (12 random bytes) | AES-128-GCM(key =
// SHA-256(seed)[0:16]) of the segments. Without either (the newer form, whose disguises live elsewhere)
// the segments travel as they are.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/crypto/aead.h"

namespace tovra::engine::kcp {

enum class HeaderType {
    none,
    srtp,
    utp,
    wechatVideo,
    dtls,
    wireguard,
};

class PacketCodec
{
public:
    struct Form
    {
        HeaderType header = HeaderType::none;
        std::string seed;
        bool sealed = true;  // false: the newer form, segments as they are
    };
    explicit PacketCodec(const Form& form);

    // Bytes a packet adds around its segments.
    std::size_t overhead() const;
    void seal(crypto::Bytes segments, std::vector<std::uint8_t>& out);
    // The segments of a received packet (opened in place); none when it does not authenticate.
    std::optional<crypto::Bytes> open(std::span<std::uint8_t> packet);

private:
    std::size_t headerSize() const;
    void appendHeader(std::vector<std::uint8_t>& out);

    HeaderType _header;
    bool _sealed;
    std::optional<crypto::Aead> _aead;
    std::uint32_t _sequence = 0;
    std::uint16_t _marker = 0;  // per connection: SRTP's first bytes, uTP's connection id, DTLS's epoch
};

}  // namespace tovra::engine::kcp
