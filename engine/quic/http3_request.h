#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/quic/quic_connection.h"

namespace tovra::engine::quic {

struct Http3Response
{
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
};

// One HTTP/3 request without a body on a fresh connection (its control and QPACK streams are opened
// here and left open); gives the response's status and header fields once they arrive. `fields` are
// the pseudo-headers and fields in order, names in lower case.
Task<Result<Http3Response>> http3Request(std::shared_ptr<QuicConnection> connection,
                                         std::vector<std::pair<std::string, std::string>> fields,
                                         std::chrono::milliseconds limit);

}  // namespace tovra::engine::quic
