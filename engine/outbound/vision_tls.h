#pragma once

// The "tls" security under the Vision flow: our TLS 1.3 client (whose records the flow later steps past)
// with a browser's hello by "fingerprint" (Chrome's by default) and the checks of "tlsSettings": the chain
// against the "certificates" CAs (the system's roots when none is given), the name ("verifyPeerCertByName",
// else "serverName", else the address dialled) and the pins.

#include <memory>

#include "engine/common/destination.h"
#include "engine/common/json_node.h"
#include "engine/common/result.h"
#include "engine/stream.h"
#include "engine/transport/tls.h"

namespace tovra::engine::tls13 {
class ClientStream;
struct HelloShape;
}  // namespace tovra::engine::tls13

namespace tovra::engine {

class VisionTls
{
public:
    // Reads streamSettings.tlsSettings; throws ConfigError naming the member at fault.
    explicit VisionTls(const JsonNode& streamSettings);

    Task<Result<std::unique_ptr<tls13::ClientStream>>> secure(StreamPtr raw, const Destination& server) const;

private:
    TlsOptions _options;
    const tls13::HelloShape* _shape = nullptr;
};

}  // namespace tovra::engine
