#pragma once

// An HTTP/1.1 client whose every connection is dialled through one engine instance: the host is handed
// to the instance unresolved, and its routing decides the way. TLS is verified against the system's
// trusted roots; redirects are followed (at most 10); idle connections are kept for the next request.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "host/core/http_headers.h"
#include "host/core/http_url.h"

namespace tovra::engine {
class Instance;
}

namespace tovra::host {

struct HttpResponse
{
    int status = 0;
    HeaderList headers;  // as received, in order
    std::string body;    // what the body mode kept
};

struct HttpOutcome
{
    std::optional<HttpResponse> response;
    std::string error;  // when there is no response
};

enum class BodyMode {
    Skip,     // leave the body unread; the connection is not reused
    Discard,  // read the whole body and drop it
    Keep,     // keep up to the limit, drop the rest
};

class TunnelHttpClient
{
public:
    // `timeout` bounds each get() as a whole: connecting, every redirect, and reading the body.
    TunnelHttpClient(std::shared_ptr<engine::Instance> instance, std::chrono::milliseconds timeout);
    ~TunnelHttpClient();
    TunnelHttpClient(const TunnelHttpClient&) = delete;
    TunnelHttpClient& operator=(const TunnelHttpClient&) = delete;

    HttpOutcome get(const HttpUrl& url, const HeaderList& headers, BodyMode body = BodyMode::Discard,
                    std::size_t bodyLimit = 0);

    struct State;

private:
    std::shared_ptr<State> _state;
    std::chrono::milliseconds _timeout;
};

std::unique_ptr<TunnelHttpClient> httpViaTunnel(std::shared_ptr<engine::Instance> instance,
                                                std::chrono::milliseconds timeout);

}  // namespace tovra::host
