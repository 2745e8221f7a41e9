#include "engine/quic/quic_tls.h"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "engine/common/result.h"
#include "engine/crypto/digest.h"

namespace tovra::engine::quic {
namespace {

bool isIpLiteral(const std::string& host)
{
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

QuicTls::~QuicTls()
{
    if (_session)
        gnutls_deinit(_session);
    if (_credentials)
        gnutls_certificate_free_credentials(_credentials);
}

Result<std::unique_ptr<QuicTls>> QuicTls::create(const TlsOptions& options, const std::string& serverHost,
                                                 ngtcp2_crypto_conn_ref* connection)
{
    using Made = std::unique_ptr<QuicTls>;
    auto tls = Made(new QuicTls);
    tls->_pins = options.pins;
    if (gnutls_certificate_allocate_credentials(&tls->_credentials) != 0)
        return Result<Made>::failure("tls: out of memory");
    if (gnutls_certificate_set_x509_system_trust(tls->_credentials) < 0)
        return Result<Made>::failure("tls: no system certificates");
    std::vector<std::string> caFiles = options.caFiles;
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
        caFiles.emplace_back(file);
    for (const auto& file : caFiles)
        if (gnutls_certificate_set_x509_trust_file(tls->_credentials, file.c_str(), GNUTLS_X509_FMT_PEM) < 0)
            return Result<Made>::failure("tls: cannot read CA file " + file);

    if (gnutls_init(&tls->_session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
        return Result<Made>::failure("tls: out of memory");
    gnutls_session_t session = tls->_session;
    if (gnutls_priority_set_direct(session, "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3",
                                   nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(session) != 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, tls->_credentials) != 0)
        return Result<Made>::failure("tls: cannot set up the session");
    gnutls_session_set_ptr(session, connection);

    const std::vector<std::string> alpn =
        options.alpn.empty() ? std::vector<std::string>{"h3"} : options.alpn;
    std::vector<gnutls_datum_t> protocols;
    for (const auto& name : alpn)
        protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                             static_cast<unsigned>(name.size())});
    gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()),
                              GNUTLS_ALPN_MANDATORY);

    const std::string& sni = options.serverName.empty() ? serverHost : options.serverName;
    if (!isIpLiteral(sni))
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, sni.data(), sni.size());
    const std::string& checked = options.verifyName.empty() ? sni : options.verifyName;
    // Copied by GnuTLS.
    gnutls_session_set_verify_cert(session, checked.c_str(), 0);
    return tls;
}

std::string QuicTls::checkPins() const
{
    if (_pins.empty())
        return {};
    unsigned count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(_session, &count);
    if (!chain || count == 0)
        return "tls: no peer certificate";
    const auto hash = crypto::sha256(crypto::Bytes(chain[0].data, chain[0].size));
    for (const auto& pin : _pins)
        if (std::equal(pin.begin(), pin.end(), hash.begin()))
            return {};
    return "tls: the server certificate matches no pinnedPeerCertSha256";
}

std::string QuicTls::failure() const
{
    const unsigned status = gnutls_session_get_verify_cert_status(_session);
    if (status == 0)
        return "tls handshake failed";
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) != 0)
        return "tls: certificate verify failed";
    std::string message =
        "tls: certificate verify failed: " + std::string(reinterpret_cast<char*>(text.data), text.size);
    gnutls_free(text.data);
    return message;
}

}  // namespace tovra::engine::quic
