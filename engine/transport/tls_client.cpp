#include "engine/transport/tls_client.h"

#include <algorithm>

#include <array>

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <openssl/ssl.h>

#include "engine/common/destination.h"

namespace tovra::engine {
namespace {

constexpr std::size_t kBioSize = 64 * 1024;

std::string sslError(const char* what)
{
    unsigned long e = ERR_get_error();
    char text[256] = "unknown error";
    if (e)
        ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return std::string(what) + ": " + text;
}

struct SslFree
{
    void operator()(SSL* s) const { SSL_free(s); }
    void operator()(BIO* b) const { BIO_free(b); }
};

class TlsStream final : public Stream
{
public:
    TlsStream(StreamPtr raw, SSL* ssl, BIO* network) : _raw(std::move(raw)), _ssl(ssl), _network(network) {}

    Executor executor() override { return _raw->executor(); }

    // Runs the handshake; empty on success.
    Task<std::string> handshake()
    {
        for (;;) {
            int r = SSL_do_handshake(_ssl.get());
            if (auto ec = co_await flush())
                co_return "tls handshake: " + ec.message();
            if (r == 1)
                co_return std::string();
            int err = SSL_get_error(_ssl.get(), r);
            if (err != SSL_ERROR_WANT_READ) {
                long verify = SSL_get_verify_result(_ssl.get());
                if (verify != X509_V_OK)
                    co_return std::string("tls handshake: certificate: ") + X509_verify_cert_error_string(verify);
                co_return sslError("tls handshake");
            }
            if (auto ec = co_await fill())
                co_return "tls handshake: " + ec.message();
        }
    }

    Task<IoResult> readSome(asio::mutable_buffer buffer) override
    {
        for (;;) {
            int n = SSL_read(_ssl.get(), buffer.data(), int(std::min<std::size_t>(buffer.size(), 1 << 30)));
            if (n > 0)
                co_return IoResult{{}, std::size_t(n)};
            int err = SSL_get_error(_ssl.get(), n);
            if (err == SSL_ERROR_ZERO_RETURN)
                co_return IoResult{asio::error::eof, 0};
            if (err != SSL_ERROR_WANT_READ) {
                ERR_clear_error();
                co_return IoResult{asio::error::connection_aborted, 0};
            }
            if (!_writing)  // answers the record layer may owe (key updates)
                if (auto ec = co_await flush())
                    co_return IoResult{ec, 0};
            if (auto ec = co_await fill())
                co_return IoResult{ec, 0};
        }
    }

    Task<IoResult> writeAll(asio::const_buffer buffer) override
    {
        _writing = true;
        std::size_t done = 0;
        error_code ec;
        while (done < buffer.size() && !ec) {
            int n = SSL_write(_ssl.get(), static_cast<const char*>(buffer.data()) + done,
                              int(std::min<std::size_t>(buffer.size() - done, 1 << 30)));
            if (n > 0)
                done += std::size_t(n);
            else if (SSL_get_error(_ssl.get(), n) != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                ec = asio::error::connection_aborted;
            }
            if (!ec)
                ec = co_await flush();
        }
        _writing = false;
        co_return IoResult{ec, done};
    }

    Task<error_code> shutdownWrite() override
    {
        SSL_shutdown(_ssl.get());
        if (auto ec = co_await flush())
            co_return ec;
        co_return co_await _raw->shutdownWrite();
    }

    void close() override { _raw->close(); }

private:
    // Sends what OpenSSL wrote into the pair.
    Task<error_code> flush()
    {
        while (BIO_ctrl_pending(_network.get()) > 0) {
            int n = BIO_read(_network.get(), _out.data(), int(_out.size()));
            if (n <= 0)
                break;
            IoResult w = co_await _raw->writeAll(asio::buffer(_out.data(), std::size_t(n)));
            if (w.ec)
                co_return w.ec;
        }
        co_return error_code();
    }

    // Feeds bytes from the peer into the pair.
    Task<error_code> fill()
    {
        std::size_t room = BIO_ctrl_get_write_guarantee(_network.get());
        if (room == 0)
            co_return make_error_code(asio::error::no_buffer_space);
        IoResult r = co_await _raw->readSome(asio::buffer(_in.data(), std::min(room, _in.size())));
        if (r.ec)
            co_return r.ec;
        BIO_write(_network.get(), _in.data(), int(r.bytes));
        co_return error_code();
    }

    StreamPtr _raw;
    std::unique_ptr<SSL, SslFree> _ssl;
    std::unique_ptr<BIO, SslFree> _network;
    std::array<char, 16 * 1024> _in{};
    std::array<char, 16 * 1024 + 512> _out{};
    bool _writing = false;
};

}  // namespace

TlsContext makeTlsClientContext(const std::vector<std::string>& alpn)
{
    TlsContext ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    std::string wire;
    for (const auto& p : alpn) {
        wire.push_back(char(p.size()));
        wire += p;
    }
    if (!wire.empty())
        SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()), unsigned(wire.size()));
    return ctx;
}

Task<Result<StreamPtr>> tlsConnect(StreamPtr raw, TlsContext context, std::string serverName)
{
    SSL* ssl = SSL_new(context.get());
    BIO* internal = nullptr;
    BIO* network = nullptr;
    BIO_new_bio_pair(&internal, kBioSize, &network, kBioSize);
    SSL_set_bio(ssl, internal, internal);
    SSL_set_connect_state(ssl);
    if (parseIp(serverName)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, serverName.c_str());
        SSL_set1_host(ssl, serverName.c_str());
    }
    auto stream = std::make_unique<TlsStream>(std::move(raw), ssl, network);
    std::string error = co_await stream->handshake();
    if (!error.empty()) {
        stream->close();
        co_return Result<StreamPtr>::failure(serverName + ": " + error);
    }
    co_return StreamPtr(std::move(stream));
}

}  // namespace tovra::engine
