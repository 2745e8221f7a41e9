#pragma once

// Where one xhttp session sends its requests: a connection of the HTTP/2 pool, or HTTP/1.1 connections
// of its own. Each request is a Stream: what is written is its body (unless given whole), what is read
// is the response's body once its status was 200.

#include <memory>
#include <optional>
#include <string>

#include "engine/adapter/transport.h"
#include "engine/transport/h2/h2_connection.h"
#include "engine/transport/h2/h2_pool.h"

namespace tovra::engine {

struct XhttpRequest
{
    std::string method;
    std::string path;
    H2Headers headers;
    std::optional<std::string> body;  // none: written through the stream
};

class XhttpChannel
{
public:
    virtual ~XhttpChannel() = default;
    virtual Task<Result<StreamPtr>> open(XhttpRequest request) = 0;
    // How many fixed-body requests may wait for their answers at a time.
    virtual std::size_t parallelPosts() const = 0;
};

std::unique_ptr<XhttpChannel> xhttpH2Channel(std::unique_ptr<H2Pool::Lease> lease, std::string scheme,
                                             std::string authority);
std::unique_ptr<XhttpChannel> xhttpH1Channel(TransportLower& lower, Destination server, std::string host);

// The error of a request whose answer was not 200.
inline error_code refusedByServer()
{
    return asio::error::connection_refused;
}

}  // namespace tovra::engine
