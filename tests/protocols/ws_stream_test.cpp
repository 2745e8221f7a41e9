// The WebSocket stream's reads over a scripted server: what it delivers when many frames are buffered.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/crypto/digest.h"
#include "engine/transport/http_head.h"
#include "engine/transport/ws.h"
#include "engine/transport/ws_frame.h"
#include "tests/engine/run_task.h"

namespace tovra::engine::test {
namespace {

// Answers the upgrade with 101, then sends `frames` in the same read; end of stream after them.
class ScriptedServer final : public Stream
{
public:
    ScriptedServer(Executor executor, std::vector<std::uint8_t> frames)
        : _executor(std::move(executor)), _frames(std::move(frames))
    {
    }

    Executor executor() override { return _executor; }

    Task<IoResult> readSome(asio::mutable_buffer buffer) override
    {
        if (!_answered) {
            _answered = true;
            const std::string key = httpHeader(_request, "Sec-WebSocket-Key").value_or("");
            const std::string head =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                crypto::toBase64(
                    crypto::sha1(crypto::asBytes(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"))) +
                "\r\n\r\n";
            _pending.assign(head.begin(), head.end());
            _pending.insert(_pending.end(), _frames.begin(), _frames.end());
        }
        if (_pending.empty())
            co_return IoResult{asio::error::eof, 0};
        const std::size_t n = std::min(buffer.size(), _pending.size());
        std::memcpy(buffer.data(), _pending.data(), n);
        _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(n));
        co_return IoResult{{}, n};
    }

    Task<IoResult> writeAll(asio::const_buffer buffer) override
    {
        _request.append(static_cast<const char*>(buffer.data()), buffer.size());
        co_return IoResult{{}, buffer.size()};
    }

    Task<error_code> shutdownWrite() override { co_return error_code{}; }
    void close() override {}

private:
    Executor _executor;
    std::vector<std::uint8_t> _frames;
    std::vector<std::uint8_t> _pending;
    std::string _request;
    bool _answered = false;
};

void appendFrame(std::vector<std::uint8_t>& wire, std::uint8_t opcode, const std::string& payload)
{
    std::uint8_t header[ws::kMaxHeaderSize];
    const std::size_t n = writeWsFrameHeader(header, opcode, payload.size(), nullptr);
    wire.insert(wire.end(), header, header + n);
    wire.insert(wire.end(), payload.begin(), payload.end());
}

struct Reads
{
    std::vector<std::string> pieces;  // what each read gave, until the first error
    error_code end;
};

Task<Reads> readThrough(std::vector<std::uint8_t> frames, std::size_t bufferSize)
{
    auto server = std::make_unique<ScriptedServer>(co_await asio::this_coro::executor, std::move(frames));
    WsOptions options;
    options.host = "peer.test";
    auto opened = co_await openWebSocket(std::move(server), std::move(options));
    Reads reads;
    if (!opened) {
        reads.end = asio::error::connection_refused;
        co_return reads;
    }
    std::vector<char> buffer(bufferSize);
    for (;;) {
        const auto r = co_await opened.value()->readSome(asio::buffer(buffer));
        if (r.ec) {
            reads.end = r.ec;
            co_return reads;
        }
        reads.pieces.emplace_back(buffer.data(), r.bytes);
    }
}

TEST(WsStream, OneReadGivesEveryBufferedFrameAndTheCloseEndsTheNext)
{
    std::vector<std::uint8_t> wire;
    appendFrame(wire, ws::kBinary, "abc");
    appendFrame(wire, ws::kPing, "p");
    appendFrame(wire, ws::kBinary, "");
    appendFrame(wire, ws::kText, "defg");
    appendFrame(wire, ws::kBinary, std::string(300, 'h'));
    appendFrame(wire, ws::kClose, "");
    const std::string all = "abcdefg" + std::string(300, 'h');

    const auto whole = runTask(readThrough(wire, 4096));
    ASSERT_EQ(whole.pieces.size(), 1u);
    EXPECT_EQ(whole.pieces[0], all);
    EXPECT_EQ(whole.end, asio::error::eof);

    // A small buffer is filled to the brim each time, across frame boundaries.
    const auto sliced = runTask(readThrough(wire, 5));
    std::string joined;
    for (std::size_t i = 0; i < sliced.pieces.size(); ++i) {
        joined += sliced.pieces[i];
        if (i + 1 < sliced.pieces.size()) {
            EXPECT_EQ(sliced.pieces[i].size(), 5u) << i;
        }
    }
    EXPECT_EQ(joined, all);
    EXPECT_EQ(sliced.end, asio::error::eof);
}

TEST(WsStream, BytesBeforeAMalformedFrameArriveBeforeTheError)
{
    std::vector<std::uint8_t> wire;
    appendFrame(wire, ws::kBinary, "ok");
    wire.push_back(0xC2);  // a reserved bit set
    wire.push_back(0x00);
    const auto reads = runTask(readThrough(wire, 4096));
    ASSERT_EQ(reads.pieces.size(), 1u);
    EXPECT_EQ(reads.pieces[0], "ok");
    EXPECT_NE(reads.end, asio::error::eof);
    EXPECT_TRUE(reads.end);
}

}  // namespace
}  // namespace tovra::engine::test
