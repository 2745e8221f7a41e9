#pragma once

// The "tls" security under the Vision flow: always our TLS 1.3 client (whose records the flow later steps
// past), with the browser's hello of "fingerprint" (Chrome's when none is set) and the checks of the
// "tls" security's own browser client.

#include <memory>

#include "engine/common/destination.h"
#include "engine/common/json_node.h"
#include "engine/common/result.h"
#include "engine/stream.h"
#include "engine/transport/browser_tls.h"

namespace tovra::engine::tls13 {
class ClientStream;
}  // namespace tovra::engine::tls13

namespace tovra::engine {

class VisionTls
{
public:
    // Reads streamSettings.tlsSettings; throws ConfigError naming the member at fault.
    explicit VisionTls(const JsonNode& streamSettings);

    Task<Result<std::unique_ptr<tls13::ClientStream>>> secure(StreamPtr raw, const Destination& server) const;

private:
    std::shared_ptr<BrowserTlsClient> _client;
};

}  // namespace tovra::engine
