// The "tls" security: our TLS 1.3 client with a browser's hello when a "fingerprint" is set
// (browser_tls.h), OpenSSL's client otherwise (tls.h), and OpenSSL's for a server that answered the
// browser hello with TLS 1.2, from its next connection on.

#include <mutex>
#include <set>

#include "engine/adapter/registry.h"
#include "engine/common/destination.h"
#include "engine/log/logger.h"
#include "engine/tls13/handshake.h"
#include "engine/transport/browser_tls.h"

namespace tovra::engine {
namespace {

// The servers of one outbound that answered with TLS 1.2 or older.
class OlderTlsServers
{
public:
    bool contains(const std::string& server) const
    {
        std::lock_guard lock(_mutex);
        return _servers.count(server) != 0;
    }
    // False when it was already known.
    bool add(const std::string& server)
    {
        std::lock_guard lock(_mutex);
        return _servers.insert(server).second;
    }

private:
    mutable std::mutex _mutex;
    std::set<std::string> _servers;
};

class TlsSecurity final : public Security
{
public:
    TlsSecurity(std::shared_ptr<TlsClient> openssl, std::shared_ptr<BrowserTlsClient> browser, Logger& log)
        : _openssl(std::move(openssl)), _browser(std::move(browser)), _log(log)
    {
    }

    Task<Result<StreamPtr>> secure(StreamPtr raw, const Destination& server) override
    {
        const std::string key = server.text();
        if (!_browser || _olderTls.contains(key))
            co_return co_await _openssl->connect(std::move(raw), server.host());
        auto secured = co_await _browser->connect(std::move(raw), server.host());
        if (!secured && secured.error() == tls13::kOlderTlsAnswer && _olderTls.add(key))
            _log.warning("tls: " + key +
                         " answered the browser's hello with TLS 1.2 or older; its next connections use "
                         "the OpenSSL client, whose hello is not a browser's");
        co_return secured;
    }

private:
    std::shared_ptr<TlsClient> _openssl;
    std::shared_ptr<BrowserTlsClient> _browser;  // null without a "fingerprint"
    Logger& _log;
    OlderTlsServers _olderTls;
};

SecurityBuilder tlsSecurity(const JsonNode& streamSettings)
{
    const JsonNode settings = streamSettings.object("tlsSettings");
    TlsOptions options = tlsOptions(settings);
    // The HTTP/2 transports need the server to agree on "h2"; WebSocket and HTTP upgrade need HTTP/1.1,
    // which a browser's list would leave to the server's choice.
    const std::string network = streamSettings.text("network");
    if (options.alpn.empty() && (network == "grpc" || network == "xhttp" || network == "splithttp"))
        options.alpn = {"h2"};
    std::shared_ptr<BrowserTlsClient> browser;
    if (!options.fingerprint.empty()) {
        TlsOptions browserOptions = options;
        if (browserOptions.alpn.empty() && (network == "ws" || network == "httpupgrade"))
            browserOptions.alpn = {"http/1.1"};
        auto created = BrowserTlsClient::create(std::move(browserOptions));
        if (!created)
            settings.fail(created.error());
        browser = created.value();
    }
    auto openssl = TlsClient::create(std::move(options));
    if (!openssl)
        settings.fail(openssl.error());
    return [openssl = openssl.value(), browser](TransportEnv& env) {
        return std::make_unique<TlsSecurity>(openssl, browser, env.log);
    };
}

const bool registered = registerSecurity("tls", tlsSecurity);

}  // namespace
}  // namespace tovra::engine
