#pragma once

// One HTTP/2 client connection (nghttp2) over any Stream: raw TCP with prior knowledge, TLS that chose
// "h2", or REALITY. Each request is a Stream of its own: its request body is what is written, its
// response body what is read. All nghttp2 state lives on the executor of the stream below; streams used
// from another executor hop to it for each operation, so one connection can serve several loops.
//
// A stream's receive window grows only as its reader takes bytes, so a slow reader holds its sender back
// instead of filling memory; the connection's window is given back on arrival, so it never holds back
// the other streams. After a GOAWAY the connection takes no new requests;
// the ones running finish.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace tovra::engine {

class TaskGroup;

struct H2Settings
{
    // Receive windows: large enough that one stream fills a fast, distant link.
    std::uint32_t streamWindow = 8 * 1024 * 1024;
    std::uint32_t connectionWindow = 32 * 1024 * 1024;
    // PING every interval (none when zero), while requests run or always; no answer in time ends it.
    std::chrono::milliseconds pingInterval{0};
    std::chrono::milliseconds pingTimeout{std::chrono::seconds(20)};
    bool pingWithoutStreams = false;
};

using H2Headers = std::vector<std::pair<std::string, std::string>>;

struct H2Request
{
    std::string method = "POST";
    std::string scheme = "https";
    std::string authority;
    std::string path;
    H2Headers headers;
    // A request with a fixed body (sent with its end) instead of one written through the stream.
    std::optional<std::string> body;
};

// The stream of one request; `response()` waits for the answer's head.
class H2Stream : public Stream
{
public:
    struct Response
    {
        int status = 0;
        H2Headers headers;
    };
    // The answer's status and headers, or why none came.
    virtual Task<Result<Response>> response() = 0;
};

class H2Connection : public std::enable_shared_from_this<H2Connection>
{
public:
    // Sends the connection preface over `lower` and waits (bounded) for the server's SETTINGS.
    static Task<Result<std::shared_ptr<H2Connection>>> start(StreamPtr lower, H2Settings settings,
                                                             TaskGroup& tasks);
    ~H2Connection();
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;

    // Opens a request; may be awaited on any executor, and the stream is used on that one.
    Task<Result<std::unique_ptr<H2Stream>>> open(H2Request request);

    // Takes new requests: not closed, no GOAWAY received. Safe from any thread.
    bool usable() const;
    bool closed() const;

    // Ends at once; every stream fails.
    void close();
    // Sends GOAWAY once the running requests are done, then ends.
    void closeWhenIdle();

    struct State;

private:
    H2Connection(StreamPtr lower, H2Settings settings);
    friend class H2StreamImpl;

    std::unique_ptr<State> _state;
};

}  // namespace tovra::engine
