// Our TLS 1.3 client's parsers of what a server sends: record framing and the handshake up to the keys
// (ServerHello, HelloRetryRequest, a second hello), then the messages under them (a compressed
// Certificate too) and record opening.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/tls13/certificate_compression.h"
#include "engine/tls13/client_stream.h"
#include "engine/tls13/handshake_reader.h"
#include "engine/tls13/record_protection.h"

namespace {

using namespace tovra::engine;
using namespace tovra::engine::tls13;

// The server's bytes in slices of varying size; what the client writes is dropped.
class ReplayStream final : public Stream
{
public:
    ReplayStream(Executor executor, Bytes data) : _executor(std::move(executor)), _data(data) {}
    Executor executor() override { return _executor; }
    Task<IoResult> readSome(asio::mutable_buffer buffer) override
    {
        if (_data.empty())
            co_return IoResult{asio::error::eof, 0};
        const std::size_t n = std::min({buffer.size(), _data.size(), std::size_t(_data[0]) * 37 + 1});
        std::copy_n(_data.begin(), n, static_cast<std::uint8_t*>(buffer.data()));
        _data = _data.subspan(n);
        co_return IoResult{{}, n};
    }
    Task<IoResult> writeAll(asio::const_buffer buffer) override { co_return IoResult{{}, buffer.size()}; }
    Task<error_code> shutdownWrite() override { co_return error_code{}; }
    void close() override { _data = {}; }

private:
    Executor _executor;
    Bytes _data;
};

// A zero session id, so that inputs can echo it and reach the steps after ServerHello.
class AcceptAll final : public HandshakeHooks
{
public:
    void sealHello(std::span<std::uint8_t> message, const HelloPlan&) override
    {
        std::fill_n(message.begin() + kHelloSessionIdOffset, 32, 0);
    }
    std::string checkCertificate(const std::vector<ByteVector>&) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Bytes input(data, size);
    parseServerHello(input);
    parseEncryptedExtensions(input);
    parseCertificate(input);
    decompressCertificate(input, {kCompressZlib, kCompressBrotli});
    describeAlert(input);

    static const CipherSuite suite = *cipherSuite(0x1301);
    static const ByteVector secret(32, 7);
    if (size >= kRecordHeaderSize) {
        ByteVector record(input.begin(), input.end());
        RecordProtection(suite, secret).open(record);
    }

    asio::io_context io;
    auto records = std::make_unique<RecordLayer>(std::make_unique<ReplayStream>(io.get_executor(), input));
    AcceptAll hooks;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            const auto result =
                co_await runHandshake(*records, planHello(*helloShape("chrome"), "a.test", {}), hooks);
            (void)result;
        },
        asio::detached);
    io.run();
    return 0;
}
