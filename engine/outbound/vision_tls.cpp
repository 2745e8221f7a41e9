#include "engine/outbound/vision_tls.h"

#include "engine/crypto/digest.h"
#include "engine/tls13/client_stream.h"
#include "engine/tls13/hello_shape.h"
#include "engine/transport/tcp_stream.h"

namespace tovra::engine {

namespace {

// The CA check, then the pins on the leaf.
class PinnedCheck final : public tls13::CertificateCheck
{
public:
    PinnedCheck(std::unique_ptr<tls13::CertificateCheck> chain,
                std::vector<std::array<std::uint8_t, 32>> pins)
        : _chain(std::move(chain)), _pins(std::move(pins))
    {
    }

    std::string check(const std::vector<tls13::ByteVector>& chain) override
    {
        if (std::string why = _chain->check(chain); !why.empty())
            return why;
        if (_pins.empty())
            return {};
        const auto digest = crypto::sha256(chain.at(0));
        for (const auto& pin : _pins)
            if (pin == digest)
                return {};
        return "the certificate matches none of the pinned SHA-256 values";
    }

private:
    std::unique_ptr<tls13::CertificateCheck> _chain;
    std::vector<std::array<std::uint8_t, 32>> _pins;
};

}  // namespace

VisionTls::VisionTls(const JsonNode& streamSettings)
{
    const JsonNode settings = streamSettings.object("tlsSettings");
    _options = tlsOptions(settings);
    const std::string fingerprint = _options.fingerprint.empty() ? "chrome" : _options.fingerprint;
    _shape = tls13::helloShape(fingerprint);
    if (!_shape)
        settings.unknownValue("fingerprint", fingerprint);
}

Task<Result<std::unique_ptr<tls13::ClientStream>>> VisionTls::secure(StreamPtr raw,
                                                                     const Destination& server) const
{
    using R = Result<std::unique_ptr<tls13::ClientStream>>;
    const std::string name = _options.serverName.empty() ? server.host() : _options.serverName;
    const std::string checkedName = _options.verifyName.empty() ? name : _options.verifyName;
    tls13::CheckedHooks hooks(std::make_unique<PinnedCheck>(
        tls13::caCertificateCheck(_options.caFiles, checkedName), _options.pins));
    // "random" picks a browser for each connection.
    const tls13::HelloShape* shape = _options.fingerprint == "random" ? tls13::helloShape("random") : _shape;
    const tls13::ClientOptions options{
        .serverName = name, .alpn = _options.alpn, .shape = shape, .handshakeLimit = kConnectLimit};
    auto connected = co_await tls13::connectClient(std::move(raw), options, hooks);
    if (!connected)
        co_return R::failure(connected.error());
    if (const std::string& why = connected.value()->handshake().untrusted; !why.empty())
        co_return R::failure("tls: " + server.text() + ": " + why);
    co_return std::move(connected.value());
}

}  // namespace tovra::engine
