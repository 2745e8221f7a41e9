#pragma once

// A Shadowsocks TCP session over a stream to the server.
//
// AEAD:  client → [salt][chunks...], the first chunk's payload starting with the SOCKS-form destination;
//        server → [salt][chunks...].
// 2022:  client → [salt][identity headers, see shadowsocks_method.h]
//                 [sealed fixed header: type 0, timestamp u64, length u16 of the next block]
//                 [sealed variable header: SOCKS address, padding length u16, padding, initial payload]
//                 [chunks...];
//        server → [salt][sealed fixed header: type 1, timestamp u64, the client's salt, length u16 of the
//                 first payload][sealed first payload][chunks...]. The client checks the type, that the
//                 timestamp is within 30 s and that the salt is its own.
// Chunks as in aead_chunks.h. The header goes out as soon as the session opens, so protocols where the
// server speaks first work too.

#include <memory>
#include <optional>

#include "engine/common/destination.h"
#include "engine/outbound/aead_chunks.h"
#include "engine/outbound/shadowsocks_method.h"
#include "engine/transport/layered_stream.h"

namespace tovra::engine {

class ShadowsocksStream final : public LayeredStream
{
public:
    // Sends the header and gives the session, or the inner stream's write error.
    static Task<Result<StreamPtr>> open(StreamPtr inner, const ShadowsocksMethod& method,
                                        std::shared_ptr<const ShadowsocksKeys> keys, const Destination& to);

    Task<IoResult> readSome(asio::mutable_buffer buffer) override;
    Task<IoResult> writeAll(asio::const_buffer buffer) override;

    ShadowsocksStream(StreamPtr inner, const ShadowsocksMethod& method,
                      std::shared_ptr<const ShadowsocksKeys> keys);

private:
    // Builds the request header into _out (the salt first).
    bool writeHeader(const Destination& to);
    // Reads the server's salt (and the 2022 header); false when the bytes are not a valid response.
    bool openResponse();

    const ShadowsocksMethod& _method;
    std::shared_ptr<const ShadowsocksKeys> _keys;
    std::vector<std::uint8_t> _salt;
    std::optional<AeadChunkWriter> _writer;
    std::optional<AeadChunkReader> _reader;
    bool _responseOpen = false;
    ByteBuffer _in;
    ByteBuffer _out;
    ByteBuffer _spill;  // opened payload that did not fit the caller's buffer
};

}  // namespace tovra::engine
