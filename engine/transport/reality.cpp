// The "reality" security: our TLS 1.3 client with a browser's hello and REALITY's proof (tls13/).

#include "engine/adapter/registry.h"
#include "engine/common/destination.h"
#include "engine/crypto/digest.h"
#include "engine/log/logger.h"
#include "engine/tls13/browser_visit.h"
#include "engine/tls13/reality_auth.h"
#include "engine/transport/tcp_stream.h"

namespace tovra::engine {
namespace {

constexpr std::chrono::seconds kVisitLimit{5};

struct RealitySettings
{
    tls13::RealityIdentity identity;
    std::string serverName;
    std::string spiderX;
    const tls13::HelloShape* shape = nullptr;
    std::string fingerprint;
};

class RealitySecurity final : public Security
{
public:
    RealitySecurity(RealitySettings settings, Logger& log) : _settings(std::move(settings)), _log(log) {}

    Task<Result<StreamPtr>> secure(StreamPtr raw, const Destination& server) override
    {
        using R = Result<StreamPtr>;
        const std::string host = _settings.serverName.empty() ? server.host() : _settings.serverName;
        // "random" picks a browser for each connection.
        const tls13::HelloShape* shape =
            _settings.fingerprint == "random" ? tls13::helloShape("random") : _settings.shape;
        tls13::RealityAuth auth(_settings.identity);
        const tls13::ClientOptions options{
            .serverName = host, .alpn = {}, .shape = shape, .handshakeLimit = kConnectLimit};
        auto connected = co_await tls13::connectClient(std::move(raw), options, auth);
        if (!connected)
            co_return R::failure("reality: " + connected.error());
        tls13::ClientStream& stream = *connected.value();
        if (!stream.handshake().untrusted.empty()) {
            // A real site answered (wrong publicKey or shortId, not a REALITY server, or someone in
            // between): behave as the browser we claimed to be, and send none of our protocol.
            co_await tls13::visitAsBrowser(stream, *shape, host, _settings.spiderX, kVisitLimit);
            const std::string why = "reality: " + server.text() + " (" + host +
                                    ") is not a REALITY server for this "
                                    "publicKey and shortId: " +
                                    stream.handshake().untrusted +
                                    "; visited it as a "
                                    "browser and closed";
            _log.warning(why);
            co_return R::failure(why);
        }
        co_return StreamPtr(std::move(connected.value()));
    }

private:
    RealitySettings _settings;
    Logger& _log;
};

SecurityBuilder realitySecurity(const JsonNode& streamSettings)
{
    const JsonNode node = streamSettings.object("realitySettings");
    RealitySettings settings;
    if (const std::string verify = node.text("mldsa65Verify"); !verify.empty()) {
        std::vector<std::uint8_t> encoded;
        std::optional<crypto::MlDsa65PublicKey> key;
        if (!crypto::fromBase64(verify, encoded) || !(key = crypto::MlDsa65PublicKey::parse(encoded)))
            node.failMember("mldsa65Verify",
                            "expected the server's ML-DSA-65 public key (1952 bytes in base64)");
        settings.identity.mldsa65 = std::make_shared<const crypto::MlDsa65PublicKey>(*key);
    }
    std::vector<std::uint8_t> key;
    if (!crypto::fromBase64(node.text("publicKey"), key) || key.size() != tls13::kRealityKeySize)
        node.failMember("publicKey", "expected the server's X25519 public key (32 bytes in base64)");
    std::copy(key.begin(), key.end(), settings.identity.serverPublicKey.begin());
    const std::string shortId = node.text("shortId");
    const std::vector<std::uint8_t> id = crypto::fromHex(shortId);
    if (shortId.size() > 2 * tls13::kRealityShortIdMax || id.size() * 2 != shortId.size())
        node.failMember("shortId", "expected up to 16 hex digits, an even number of them");
    std::copy(id.begin(), id.end(), settings.identity.shortId.begin());
    settings.serverName = node.text("serverName");
    settings.spiderX = node.text("spiderX", "/");
    if (settings.spiderX.empty() || settings.spiderX.front() != '/')
        settings.spiderX.insert(0, "/");
    settings.fingerprint = node.text("fingerprint", "chrome");
    settings.shape = tls13::helloShape(settings.fingerprint);
    if (!settings.shape)
        node.unknownValue("fingerprint", settings.fingerprint);
    return [settings](TransportEnv& env) { return std::make_unique<RealitySecurity>(settings, env.log); };
}

const bool registered = registerSecurity("reality", realitySecurity);

}  // namespace
}  // namespace tovra::engine
