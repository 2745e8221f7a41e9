#pragma once

// TLS records over the stream below: framing with the 2^14 limit, and the protection of each direction
// once its keys are set. One read and one write may run at the same time.

#include <memory>
#include <optional>
#include <string>

#include "engine/common/byte_buffer.h"
#include "engine/stream.h"
#include "engine/tls13/record_protection.h"

namespace tovra::engine::tls13 {

class RecordLayer
{
public:
    explicit RecordLayer(StreamPtr lower);

    Stream& lower() { return *_lower; }
    StreamPtr& lowerPtr() { return _lower; }

    struct Record
    {
        ContentType type = ContentType::applicationData;
        std::span<std::uint8_t> payload;  // valid until the next read
    };
    // The next record, opened when read keys are set. A record that breaks the framing or fails
    // authentication gives corruptStreamError() with the reason in failure().
    Task<error_code> read(Record& record);
    // `data` in records of at most 2^14 bytes, sealed when write keys are set.
    Task<error_code> write(ContentType type, Bytes data);
    // Whether a whole record is already buffered, so that read() would not wait for the stream below.
    bool holdsWholeRecord() const;
    // Seals `data` into the pending output without writing it; flush() sends everything pending.
    void append(ContentType type, Bytes data);
    Task<error_code> flush();
    // Bytes framed by the caller (the first ClientHello's record, change_cipher_spec).
    Task<error_code> writeRaw(Bytes bytes);

    void setReadKeys(const CipherSuite& suite, Bytes secret) { _read.emplace(suite, secret); }
    void setWriteKeys(const CipherSuite& suite, Bytes secret) { _write.emplace(suite, secret); }
    const std::optional<RecordProtection>& readProtection() const { return _read; }
    const std::optional<RecordProtection>& writeProtection() const { return _write; }

    const std::string& failure() const { return _failure; }
    // Bytes read from below but not yet framed: for a layer that stops reading records and goes on
    // with the raw stream.
    ByteBuffer& unread() { return _in; }

private:
    error_code fail(std::string why);

    StreamPtr _lower;
    ByteBuffer _in;
    ByteVector _out;
    std::optional<RecordProtection> _read, _write;
    std::string _failure;
};

}  // namespace tovra::engine::tls13
