#include "engine/tls13/record_protection.h"

#include <cstring>

#include "engine/tls13/key_schedule.h"

namespace tovra::engine::tls13 {

void writeRecordHeader(std::uint8_t* out, ContentType type, std::size_t length)
{
    out[0] = static_cast<std::uint8_t>(type);
    out[1] = 0x03;
    out[2] = 0x03;
    out[3] = static_cast<std::uint8_t>(length >> 8);
    out[4] = static_cast<std::uint8_t>(length);
}

RecordProtection::RecordProtection(const CipherSuite& suite, Bytes trafficSecret)
    : _suite(suite), _secret(trafficSecret.begin(), trafficSecret.end()),
      _iv(hkdfExpandLabel(suite.hash(), trafficSecret, "iv", {}, 12)),
      _aead(suite.aead, hkdfExpandLabel(suite.hash(), trafficSecret, "key", {}, suite.keySize))
{
}

void RecordProtection::nonce(std::uint8_t* out) const
{
    std::memcpy(out, _iv.data(), 12);
    for (int i = 0; i < 8; ++i)
        out[11 - i] ^= static_cast<std::uint8_t>(_sequence >> (8 * i));
}

void RecordProtection::seal(ContentType type, Bytes plaintext, std::uint8_t* out)
{
    const std::size_t inner = plaintext.size() + 1;
    writeRecordHeader(out, ContentType::applicationData, inner + crypto::kAeadTagSize);
    std::uint8_t* body = out + kRecordHeaderSize;
    if (plaintext.data() != body)
        std::memmove(body, plaintext.data(), plaintext.size());
    body[plaintext.size()] = static_cast<std::uint8_t>(type);
    std::uint8_t n[12];
    nonce(n);
    _aead.seal(n, Bytes(body, inner), body, Bytes(out, kRecordHeaderSize));
    ++_sequence;
}

std::optional<RecordProtection::Opened> RecordProtection::open(std::span<std::uint8_t> record)
{
    std::uint8_t n[12];
    nonce(n);
    std::uint8_t* body = record.data() + kRecordHeaderSize;
    const std::size_t size = record.size() - kRecordHeaderSize;
    if (size < crypto::kAeadTagSize + 1 ||
        !_aead.open(n, Bytes(body, size), body, Bytes(record.data(), kRecordHeaderSize)))
        return std::nullopt;
    ++_sequence;
    // The content type is the last non-zero byte; zeros after it are padding.
    std::size_t end = size - crypto::kAeadTagSize;
    while (end > 0 && body[end - 1] == 0)
        --end;
    if (end == 0 || end - 1 > kMaxPlaintext)
        return std::nullopt;
    return Opened{static_cast<ContentType>(body[end - 1]), {body, end - 1}};
}

}  // namespace tovra::engine::tls13
