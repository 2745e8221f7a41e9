#include "engine/transport/layered_stream.h"
#include "engine/transport/xhttp/xhttp_channel.h"

namespace tovra::engine {
namespace {

constexpr std::size_t kPostsInFlight = 8;

// The response body of one request, after a check of its status.
class H2ResponseBody final : public Stream
{
public:
    explicit H2ResponseBody(std::unique_ptr<H2Stream> stream) : _stream(std::move(stream)) {}

    Executor executor() override { return _stream->executor(); }
    Task<IoResult> readSome(asio::mutable_buffer buffer) override
    {
        if (!_answered) {
            auto head = co_await _stream->response();
            if (!head)
                co_return IoResult{asio::error::connection_reset, 0};
            if (head.value().status != 200)
                co_return IoResult{refusedByServer(), 0};
            _answered = true;
        }
        co_return co_await _stream->readSome(buffer);
    }
    Task<IoResult> writeAll(asio::const_buffer buffer) override { return _stream->writeAll(buffer); }
    Task<error_code> shutdownWrite() override { return _stream->shutdownWrite(); }
    void close() override { _stream->close(); }

private:
    std::unique_ptr<H2Stream> _stream;
    bool _answered = false;
};

class H2Channel final : public XhttpChannel
{
public:
    H2Channel(std::unique_ptr<H2Pool::Lease> lease, std::string scheme, std::string authority)
        : _lease(std::move(lease)), _scheme(std::move(scheme)), _authority(std::move(authority))
    {
    }

    Task<Result<StreamPtr>> open(XhttpRequest request) override
    {
        H2Request r;
        r.method = std::move(request.method);
        r.scheme = _scheme;
        r.authority = _authority;
        r.path = std::move(request.path);
        r.headers = std::move(request.headers);
        r.body = std::move(request.body);
        auto opened = co_await _lease->open(std::move(r));
        if (!opened)
            co_return Result<StreamPtr>::failure(opened.error());
        co_return StreamPtr(std::make_unique<H2ResponseBody>(std::move(opened.value())));
    }
    std::size_t parallelPosts() const override { return kPostsInFlight; }

private:
    std::unique_ptr<H2Pool::Lease> _lease;
    std::string _scheme;
    std::string _authority;
};

}  // namespace

std::unique_ptr<XhttpChannel> xhttpH2Channel(std::unique_ptr<H2Pool::Lease> lease, std::string scheme,
                                             std::string authority)
{
    return std::make_unique<H2Channel>(std::move(lease), std::move(scheme), std::move(authority));
}

}  // namespace tovra::engine
