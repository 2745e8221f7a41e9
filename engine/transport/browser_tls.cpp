#include "engine/transport/browser_tls.h"

#include "engine/tls13/client_stream.h"
#include "engine/transport/tcp_stream.h"

namespace tovra::engine {

namespace {

// The chain as TlsClient checks it: the roots and the name, then the pins on the leaf.
class CheckedChain final : public tls13::HandshakeHooks
{
public:
    CheckedChain(tls13::TrustStore roots, std::string name, const TlsOptions& options)
        : _check(tls13::caCertificateCheck(std::move(roots), std::move(name))), _options(options)
    {
    }
    void sealHello(std::span<std::uint8_t>, const tls13::HelloPlan&) override {}
    std::string checkCertificate(const std::vector<tls13::ByteVector>& chain) override
    {
        if (std::string why = _check->check(chain); !why.empty())
            return why;
        return pinProblem(chain.front(), _options.pins);
    }

private:
    std::unique_ptr<tls13::CertificateCheck> _check;
    const TlsOptions& _options;
};

}  // namespace

BrowserTlsClient::BrowserTlsClient(TlsOptions options, const tls13::HelloShape* shape,
                                   tls13::TrustStore roots)
    : _options(std::move(options)), _shape(shape), _roots(std::move(roots))
{
}

Result<std::shared_ptr<BrowserTlsClient>> BrowserTlsClient::create(TlsOptions options)
{
    using R = Result<std::shared_ptr<BrowserTlsClient>>;
    const tls13::HelloShape* shape = tls13::helloShape(options.fingerprint);
    if (!shape)
        return R::failure("unknown fingerprint \"" + options.fingerprint + "\"");
    for (const auto& p : options.alpn)
        if (p.empty() || p.size() > 255)
            return R::failure("bad ALPN value \"" + p + "\"");
    auto roots = tls13::loadTrustStore(true, options.caFiles);
    if (!roots)
        return R::failure(roots.error());
    return std::shared_ptr<BrowserTlsClient>(
        new BrowserTlsClient(std::move(options), shape, std::move(roots.value())));
}

Task<Result<StreamPtr>> BrowserTlsClient::connect(StreamPtr raw, std::string serverHost) const
{
    using R = Result<StreamPtr>;
    const std::string& sni = _options.serverName.empty() ? serverHost : _options.serverName;
    CheckedChain hooks(_roots, _options.verifyName.empty() ? sni : _options.verifyName, _options);
    // "random" picks a browser for each connection.
    const tls13::ClientOptions options{.serverName = sni,
                                       .alpn = _options.alpn,
                                       .shape = _options.fingerprint == "random" ? tls13::helloShape("random")
                                                                                 : _shape,
                                       .handshakeLimit = kConnectLimit};
    auto connected = co_await tls13::connectClient(std::move(raw), options, hooks);
    if (!connected)
        co_return R::failure(connected.error());
    // The handshake is over, but nothing of ours goes to a server we do not trust.
    if (const std::string& why = connected.value()->handshake().untrusted; !why.empty())
        co_return R::failure("tls: " + why);
    co_return StreamPtr(std::move(connected.value()));
}

}  // namespace tovra::engine
