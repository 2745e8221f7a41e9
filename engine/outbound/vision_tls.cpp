#include "engine/outbound/vision_tls.h"

#include "engine/tls13/client_stream.h"

namespace tovra::engine {

VisionTls::VisionTls(const JsonNode& streamSettings)
{
    const JsonNode settings = streamSettings.object("tlsSettings");
    TlsOptions options = tlsOptions(settings);
    if (options.fingerprint.empty())
        options.fingerprint = "chrome";
    auto created = BrowserTlsClient::create(std::move(options));
    if (!created)
        settings.fail(created.error());
    _client = created.value();
}

Task<Result<std::unique_ptr<tls13::ClientStream>>> VisionTls::secure(StreamPtr raw,
                                                                     const Destination& server) const
{
    using R = Result<std::unique_ptr<tls13::ClientStream>>;
    auto connected = co_await _client->connect(std::move(raw), server.host());
    if (!connected)
        co_return R::failure(connected.error() + " (" + server.text() + ")");
    auto* secured = dynamic_cast<tls13::ClientStream*>(connected.value().get());
    if (!secured)
        co_return R::failure("tls: " + server.text() + ": no TLS 1.3 stream of ours");
    connected.value().release();
    co_return std::unique_ptr<tls13::ClientStream>(secured);
}

}  // namespace tovra::engine
