#pragma once

// Handshake messages out of records: reassembled across records, several to a record; the peer's
// change_cipher_spec skipped and its alerts reported.

#include <string>

#include "engine/tls13/record_layer.h"

namespace tovra::engine::tls13 {

class HandshakeReader
{
public:
    explicit HandshakeReader(RecordLayer& records) : _records(records) {}

    struct Message
    {
        std::uint8_t type = 0;
        Bytes body;
        Bytes raw;  // header and body, as the transcript hashes it; valid until the next call
    };
    // Empty when a message was read, else why not.
    Task<std::string> next(Message& message);
    // True when no part of a further message waits (keys may change).
    bool drained() const { return _buffer.size() == _consumed; }

private:
    RecordLayer& _records;
    ByteVector _buffer;
    std::size_t _consumed = 0;
};

// Why an alert record ends the connection ("the server sent handshake_failure (40)"); empty for a
// record that is not a well-formed alert.
std::string describeAlert(Bytes payload);

}  // namespace tovra::engine::tls13
