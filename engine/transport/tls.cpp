#include "engine/transport/tls.h"
#include "engine/transport/tls_trust.h"

#include <cerrno>
#include <filesystem>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "engine/adapter/registry.h"
#include "engine/common/byte_buffer.h"
#include "engine/common/deadline.h"
#include "engine/common/destination.h"
#include "engine/common/regular_file.h"
#include "engine/crypto/digest.h"
#include "engine/transport/layered_stream.h"
#include "engine/transport/tcp_stream.h"
#include "engine/transport/tls_session_cache.h"

namespace tovra::engine {

namespace {

constexpr std::size_t kReadAhead = 64 * 1024;
constexpr std::size_t kWriteSlice = 64 * 1024;

struct Fingerprint
{
    const char* tls13;
    const char* tls12;
    const char* groups;
    const char* sigalgs;
    bool statusRequest;
    bool sct;
    bool padding;
};

const Fingerprint kChrome{
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256",
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA",
    "X25519:P-256:P-384",
    "ECDSA+SHA256:rsa_pss_rsae_sha256:RSA+SHA256:ECDSA+SHA384:rsa_pss_rsae_sha384:RSA+SHA384:"
    "rsa_pss_rsae_sha512:RSA+SHA512",
    true,
    true,
    true};
const Fingerprint kFirefox{
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA",
    "X25519:P-256:P-384:P-521:ffdhe2048:ffdhe3072",
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512",
    true,
    false,
    false};
const Fingerprint kSafari{
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256",
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
    "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA:AES128-SHA",
    "X25519:P-256:P-384:P-521",
    "ECDSA+SHA256:rsa_pss_rsae_sha256:RSA+SHA256:ECDSA+SHA384:rsa_pss_rsae_sha384:RSA+SHA384:"
    "rsa_pss_rsae_sha512:RSA+SHA512",
    true,
    true,
    false};

// Empty fingerprint: OpenSSL's own hello. Browser names map to the family whose hello they share.
std::optional<const Fingerprint*> findFingerprint(const std::string& name)
{
    if (name.empty())
        return nullptr;
    if (name == "chrome" || name == "edge" || name == "android" || name == "360" || name == "qq")
        return &kChrome;
    if (name == "firefox")
        return &kFirefox;
    if (name == "safari" || name == "ios")
        return &kSafari;
    if (name == "random" || name == "randomized" || name == "randomizednoalpn") {
        std::uint8_t r = 0;
        crypto::randomBytes(crypto::MutableBytes(&r, 1));
        static const Fingerprint* const all[] = {&kChrome, &kFirefox, &kSafari};
        return all[r % 3];
    }
    return std::nullopt;
}

std::string sslErrors()
{
    std::string out;
    while (const unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty())
            out += "; ";
        out += buf;
    }
    return out.empty() ? "TLS failure" : out;
}

}  // namespace

struct TlsClient::Context
{
    SSL_CTX* ctx = nullptr;
    const Fingerprint* fingerprint = nullptr;
    // Null with a fingerprint, whose hello should stay that browser's first one.
    std::shared_ptr<TlsSessionCache> sessions;
    ~Context() { SSL_CTX_free(ctx); }
};

namespace {

// Where a connection's new tickets go; the SSL object's app data, owned by its stream.
struct TicketSink
{
    std::shared_ptr<TlsSessionCache> cache;
    std::string server;
};

int keepTicket(SSL* ssl, SSL_SESSION* session)
{
    auto* sink = static_cast<TicketSink*>(SSL_get_app_data(ssl));
    // A copy: OpenSSL marks the connection's own session spent if the connection ends without close_notify,
    // which TLS has not asked for since 1.1, and most of our connections end that way.
    if (sink)
        sink->cache->put(sink->server, SslSessionPtr(SSL_SESSION_dup(session)));
    return 0;
}

// Without a layer below that needs the bytes (fragments, a proxy chain), OpenSSL reads and writes the TCP
// socket itself, saving a copy each way through memory BIOs. Windows keeps the memory BIOs: there Asio runs
// sockets on completion ports and imitates readiness waits with a select thread of its own.
#ifdef _WIN32
constexpr bool kTlsOnSocket = false;
#else
constexpr bool kTlsOnSocket = true;
#endif

// One TLS connection. SSL calls are short and never span an await; the mutex keeps a read and a write
// that overlap on different threads from touching the SSL object at once, and no call reaches a socket
// that close() has given back (its number could already name another connection).
class TlsStream final : public LayeredStream
{
public:
    TlsStream(StreamPtr raw, SSL* ssl) : LayeredStream(std::move(raw)), _ssl(ssl)
    {
        auto* tcp = kTlsOnSocket ? dynamic_cast<TcpStream*>(_inner.get()) : nullptr;
        error_code ec;
        if (tcp)
            tcp->socket().non_blocking(true, ec);
        if (tcp && !ec && SSL_set_fd(_ssl, static_cast<int>(tcp->socket().native_handle())) == 1) {
            _socket = &tcp->socket();
            // A full socket buffer hands back what went out; the retry may come from another address.
            SSL_set_mode(_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            // A TCP end without close_notify ends the stream, as it does over memory BIOs.
            SSL_set_options(_ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
            // One read takes in every record that has arrived, not two reads (header, body) per record.
            SSL_set_read_ahead(_ssl, 1);
            return;
        }
        _rbio = BIO_new(BIO_s_mem());
        _wbio = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(_rbio, -1);
        SSL_set_bio(_ssl, _rbio, _wbio);
    }
    ~TlsStream() override { SSL_free(_ssl); }

    // Offers a ticket kept from an earlier connection to `server`, and keeps the ones this connection gets.
    void resumeFrom(std::shared_ptr<TlsSessionCache> cache, std::string server)
    {
        if (SslSessionPtr ticket = cache->take(server))
            SSL_set_session(_ssl, ticket.get());
        _tickets = TicketSink{std::move(cache), std::move(server)};
        SSL_set_app_data(_ssl, &_tickets);
    }

    Task<std::string> handshake(const TlsOptions& options)
    {
        for (;;) {
            int rc, err, sysErr;
            {
                std::lock_guard lock(_mutex);
                if (_closed)
                    co_return std::string("tls: connection closed during handshake");
                ERR_clear_error();
                rc = SSL_do_handshake(_ssl);
                err = SSL_get_error(_ssl, rc);
                sysErr = errno;
                drainLocked(_out);
            }
            if (auto ec = co_await flush(_out))
                co_return "tls: " + ec.message();
            if (rc == 1)
                break;
            if (err == SSL_ERROR_SYSCALL)
                co_return "tls: " + (sysErr ? socketError(sysErr).message()
                                            : std::string("connection closed during handshake"));
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                const long verify = SSL_get_verify_result(_ssl);
                if (verify != X509_V_OK)
                    co_return std::string("tls: certificate rejected: ") +
                        X509_verify_cert_error_string(verify);
                co_return "tls: handshake failed: " + sslErrors();
            }
            if (auto ec = co_await await(err))
                co_return "tls: " + (ec == asio::error::eof
                                         ? std::string("connection closed during handshake")
                                         : ec.message());
        }
        if (!options.pins.empty()) {
            X509* leaf = SSL_get0_peer_certificate(_ssl);
            unsigned char* der = nullptr;
            const int len = leaf ? i2d_X509(leaf, &der) : -1;
            if (len <= 0)
                co_return std::string("tls: no peer certificate to check against the pins");
            const std::string why = pinProblem(std::span(der, static_cast<std::size_t>(len)), options.pins);
            OPENSSL_free(der);
            if (!why.empty())
                co_return "tls: " + why;
        }
        co_return std::string();
    }

    Task<IoResult> readSome(asio::mutable_buffer buffer) override
    {
        auto* out = static_cast<std::uint8_t*>(buffer.data());
        const int room = static_cast<int>(std::min<std::size_t>(buffer.size(), INT32_MAX));
        for (;;) {
            int rc, err, sysErr, total = 0;
            {
                std::lock_guard lock(_mutex);
                if (_closed)
                    co_return IoResult{asio::error::operation_aborted, 0};
                ERR_clear_error();
                // Servers that write small records would otherwise cost one read (and one write further on)
                // per record: open every record already here that fits.
                while ((rc = SSL_read(_ssl, out + total, room - total)) > 0) {
                    total += rc;
                    if (total == room)
                        break;
                }
                err = SSL_get_error(_ssl, rc);
                sysErr = errno;
            }
            if (total > 0)
                co_return IoResult{{}, static_cast<std::size_t>(total)};
            if (err == SSL_ERROR_ZERO_RETURN)
                co_return IoResult{asio::error::eof, 0};
            if (err == SSL_ERROR_SYSCALL)
                co_return IoResult{socketError(sysErr), 0};
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                co_return IoResult{corruptStreamError(), 0};
            if (auto ec = co_await await(err))
                co_return IoResult{ec, 0};
        }
    }

    Task<IoResult> writeAll(asio::const_buffer buffer) override
    {
        const auto* p = static_cast<const std::uint8_t*>(buffer.data());
        for (std::size_t pos = 0; pos < buffer.size();) {
            const std::size_t n = std::min(kWriteSlice, buffer.size() - pos);
            int rc, err, sysErr;
            {
                std::lock_guard lock(_mutex);
                if (_closed)
                    co_return IoResult{asio::error::operation_aborted, pos};
                ERR_clear_error();
                // Over memory BIOs, which never block, SSL_write takes all n bytes.
                rc = SSL_write(_ssl, p + pos, static_cast<int>(n));
                err = SSL_get_error(_ssl, rc);
                sysErr = errno;
                drainLocked(_writeOut);
            }
            if (auto ec = co_await flush(_writeOut))
                co_return IoResult{ec, pos};
            if (rc > 0) {
                pos += static_cast<std::size_t>(rc);
                continue;
            }
            if (err == SSL_ERROR_SYSCALL)
                co_return IoResult{socketError(sysErr), pos};
            // Over memory BIOs only the read side may take bytes from the connection.
            if (!_socket || (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE))
                co_return IoResult{corruptStreamError(), pos};
            if (auto ec = co_await await(err))
                co_return IoResult{ec, pos};
        }
        co_return IoResult{{}, buffer.size()};
    }

    Task<error_code> shutdownWrite() override
    {
        for (;;) {
            int rc, err;
            {
                std::lock_guard lock(_mutex);
                if (_closed)
                    co_return asio::error::operation_aborted;
                ERR_clear_error();
                rc = SSL_shutdown(_ssl);
                err = SSL_get_error(_ssl, rc);
                drainLocked(_writeOut);
            }
            if (auto ec = co_await flush(_writeOut))
                co_return ec;
            // Once close_notify is out (or cannot go), the TCP half-close follows.
            if (rc >= 0 || err != SSL_ERROR_WANT_WRITE)
                break;
            if (auto ec = co_await await(err))
                co_return ec;
        }
        co_return co_await _inner->shutdownWrite();
    }

    void close() override
    {
        {
            std::lock_guard lock(_mutex);
            _closed = true;
        }
        _inner->close();
    }

private:
    void drainLocked(ByteBuffer& out)
    {
        if (_socket)
            return;
        const std::size_t pending = BIO_ctrl_pending(_wbio);
        if (pending == 0)
            return;
        auto room = out.prepare(pending);
        const int n = BIO_read(_wbio, room.data(), static_cast<int>(pending));
        if (n > 0)
            out.commit(static_cast<std::size_t>(n));
    }

    // Sends what OpenSSL left in the memory BIO (over the socket it has sent it itself) and empties `out`.
    Task<error_code> flush(ByteBuffer& out)
    {
        if (out.empty())
            co_return error_code{};
        const auto w = co_await _inner->writeAll(asio::buffer(out.data(), out.size()));
        out.clear();
        co_return w.ec;
    }

    // Waits until OpenSSL can go on after asking for input or for room to write.
    Task<error_code> await(int sslError)
    {
        if (!_socket)
            co_return sslError == SSL_ERROR_WANT_READ ? co_await fill() : error_code{};
        error_code ec;
        co_await _socket->async_wait(sslError == SSL_ERROR_WANT_WRITE ? asio::ip::tcp::socket::wait_write
                                                                      : asio::ip::tcp::socket::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    // Moves bytes from the connection into OpenSSL.
    Task<error_code> fill()
    {
        auto room = _in.prepare(kReadAhead);
        const auto r = co_await _inner->readSome(asio::buffer(room.data(), room.size()));
        if (r.ec)
            co_return r.ec;
        std::lock_guard lock(_mutex);
        BIO_write(_rbio, room.data(), static_cast<int>(r.bytes));
        co_return error_code{};
    }

    // What a failed call on the socket left in errno; none means the peer ended the connection.
    static error_code socketError(int sysErr)
    {
        return sysErr ? error_code(sysErr, asio::error::get_system_category()) : error_code(asio::error::eof);
    }

    SSL* _ssl;
    TicketSink _tickets;
    asio::ip::tcp::socket* _socket = nullptr;
    BIO* _rbio = nullptr;
    BIO* _wbio = nullptr;
    std::mutex _mutex;
    bool _closed = false;
    ByteBuffer _in{kReadAhead};
    ByteBuffer _out;
    ByteBuffer _writeOut;
};

}  // namespace

std::string pinProblem(std::span<const std::uint8_t> leafDer,
                       const std::vector<std::array<std::uint8_t, 32>>& pins)
{
    if (pins.empty())
        return {};
    const auto digest = crypto::sha256(crypto::Bytes(leafDer.data(), leafDer.size()));
    for (const auto& pin : pins)
        if (pin == digest)
            return {};
    return "the certificate matches none of the pinned SHA-256 values";
}

std::vector<std::array<std::uint8_t, 32>> parseCertPins(const std::string& text, bool& ok)
{
    std::vector<std::array<std::uint8_t, 32>> pins;
    ok = true;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        std::string hex;
        for (char c : text.substr(start, comma == std::string::npos ? text.npos : comma - start))
            if (c != ':' && c != ' ')
                hex.push_back(c);
        if (!hex.empty()) {
            const auto bytes = crypto::fromHex(hex);
            if (bytes.size() != 32) {
                ok = false;
                return {};
            }
            std::array<std::uint8_t, 32> pin;
            std::copy(bytes.begin(), bytes.end(), pin.begin());
            pins.push_back(pin);
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return pins;
}

TlsClient::TlsClient(TlsOptions options) : _options(std::move(options)), _ctx(std::make_unique<Context>()) {}
TlsClient::~TlsClient() = default;

Result<std::shared_ptr<TlsClient>> TlsClient::create(TlsOptions options)
{
    using R = Result<std::shared_ptr<TlsClient>>;
    const auto fingerprint = findFingerprint(options.fingerprint);
    if (!fingerprint)
        return R::failure("unknown fingerprint \"" + options.fingerprint + "\"");
    std::shared_ptr<TlsClient> client(new TlsClient(std::move(options)));
    Context& c = *client->_ctx;
    c.ctx = SSL_CTX_new(TLS_client_method());
    if (!c.ctx)
        return R::failure(sslErrors());
    SSL_CTX_set_min_proto_version(c.ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(c.ctx, SSL_VERIFY_PEER, nullptr);
    loadSystemTrust(c.ctx);
    for (const auto& file : client->_options.caFiles)
        if (SSL_CTX_load_verify_locations(c.ctx, file.c_str(), nullptr) != 1)
            return R::failure("cannot load the CA file \"" + file + "\": " + sslErrors());
    if (!client->_options.alpn.empty()) {
        std::string wire;
        for (const auto& p : client->_options.alpn) {
            if (p.empty() || p.size() > 255)
                return R::failure("bad ALPN value \"" + p + "\"");
            wire.push_back(static_cast<char>(p.size()));
            wire += p;
        }
        SSL_CTX_set_alpn_protos(c.ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size()));
    }
    if (const Fingerprint* f = *fingerprint) {
        c.fingerprint = f;
        if (SSL_CTX_set_ciphersuites(c.ctx, f->tls13) != 1 || SSL_CTX_set_cipher_list(c.ctx, f->tls12) != 1 ||
            SSL_CTX_set1_groups_list(c.ctx, f->groups) != 1 ||
            SSL_CTX_set1_sigalgs_list(c.ctx, f->sigalgs) != 1)
            return R::failure("fingerprint \"" + client->_options.fingerprint + "\": " + sslErrors());
        if (f->padding)
            SSL_CTX_set_options(c.ctx, SSL_OP_TLSEXT_PADDING);
        if (f->sct)
            SSL_CTX_enable_ct(c.ctx, SSL_CT_VALIDATION_PERMISSIVE);
    } else {
        SSL_CTX_set_session_cache_mode(c.ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(c.ctx, keepTicket);
        c.sessions = std::make_shared<TlsSessionCache>();
    }
    return client;
}

Task<Result<StreamPtr>> TlsClient::connect(StreamPtr raw, std::string serverHost) const
{
    SSL* ssl = SSL_new(_ctx->ctx);
    if (!ssl)
        co_return Result<StreamPtr>::failure("tls: " + sslErrors());
    auto stream = std::make_unique<TlsStream>(std::move(raw), ssl);
    const std::string& sni = _options.serverName.empty() ? serverHost : _options.serverName;
    const std::string& checkName = !_options.verifyName.empty() ? _options.verifyName : sni;
    const bool sniIsIp = parseIp(sni).has_value();
    if (!sniIsIp)
        SSL_set_tlsext_host_name(ssl, sni.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (parseIp(checkName))
        X509_VERIFY_PARAM_set1_ip_asc(param, checkName.c_str());
    else
        X509_VERIFY_PARAM_set1_host(param, checkName.c_str(), 0);
    if (_ctx->fingerprint && _ctx->fingerprint->statusRequest)
        SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp);
    // A ticket is good only for the server it came from; the names checked are this client's own.
    if (_ctx->sessions)
        stream->resumeFrom(_ctx->sessions, serverHost);
    SSL_set_connect_state(ssl);
    std::string error;
    {
        // A server that accepts the connection and then says nothing must not hold the dial forever.
        Deadline deadline(stream->executor(), kConnectLimit, [s = stream.get()] { s->close(); });
        error = co_await stream->handshake(_options);
        if (deadline.expired())
            error = "tls: handshake timed out";
    }
    if (!error.empty())
        co_return Result<StreamPtr>::failure(error);
    co_return StreamPtr(std::move(stream));
}

}  // namespace tovra::engine

namespace tovra::engine {

TlsOptions tlsOptions(const JsonNode& settings)
{
    TlsOptions options;
    options.serverName = settings.text("serverName");
    options.alpn = settings.texts("alpn");
    options.fingerprint = settings.text("fingerprint");
    options.verifyName = settings.text("verifyPeerCertByName");
    std::string pins;
    for (const auto& pin : settings.texts("pinnedPeerCertSha256"))
        pins += (pins.empty() ? "" : ",") + pin;
    bool pinsOk = true;
    options.pins = parseCertPins(pins, pinsOk);
    if (!pinsOk)
        settings.failMember("pinnedPeerCertSha256", "expected SHA-256 values in hex");
    for (const JsonNode& certificate : settings.array("certificates")) {
        if (certificate.text("usage", "encipherment") != "verify")
            continue;
        const std::string file = certificate.text("certificateFile");
        if (file.empty())
            certificate.failMember("certificateFile", "expected the path of a CA certificate");
        // Reading a FIFO, a device or our own standard input would stall the load, or eat requests.
        if (auto problem = regularFileProblem(std::filesystem::u8path(file)); !problem.empty())
            certificate.failMember("certificateFile", problem);
        options.caFiles.push_back(file);
    }
    return options;
}

}  // namespace tovra::engine
