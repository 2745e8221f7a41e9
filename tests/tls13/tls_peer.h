#pragma once

// A TLS 1.3 echo server on libssl, on threads of its own and loopback: the peer for the handshake and
// record tests of our client. It can limit its groups (to force HelloRetryRequest), ask for a KeyUpdate
// before every echo, present another chain, or accept and never answer.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/loopback_socket.h"
#include "tests/support/pki.h"

namespace tovra::test {

struct TlsPeerOptions
{
    std::string groups = "X25519:P-256";
    std::string alpn{};  // the protocol to pick when offered; empty: none
    bool keyUpdateEachEcho = false;
    bool silent = false;  // accept, then never answer
    std::string chain{};  // PEM of the chain it presents; empty: the test PKI's full chain
    long recordSize = 0;  // the most plaintext per record it sends (512 at least); 0: OpenSSL's 2^14
};

class TlsPeer
{
public:
    TlsPeer(const TestPki& pki, TlsPeerOptions options) : _options(std::move(options))
    {
        ::signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the test program
        _ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(_ctx, TLS1_3_VERSION);
        SSL_CTX_use_certificate_chain_file(_ctx, _options.chain.empty() ? pki.fullChain.c_str()
                                                                        : _options.chain.c_str());
        SSL_CTX_use_PrivateKey_file(_ctx, pki.serverKey.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set1_groups_list(_ctx, _options.groups.c_str());
        SSL_CTX_set_num_tickets(_ctx, 2);  // NewSessionTickets the client must skip
        if (_options.recordSize)
            SSL_CTX_set_max_send_fragment(_ctx, _options.recordSize);
        if (!_options.alpn.empty())
            SSL_CTX_set_alpn_select_cb(_ctx, &TlsPeer::selectAlpn, this);
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        _port = bindLoopback(_fd);
        ::listen(_fd, 16);
        _accepting = std::thread([this] { acceptLoop(); });
    }
    ~TlsPeer()
    {
        _stop = true;
        ::shutdown(_fd, SHUT_RDWR);
        _accepting.join();
        {
            std::lock_guard lock(_mutex);
            for (int c : _clients)
                ::shutdown(c, SHUT_RDWR);
        }
        for (auto& t : _connections)
            t.join();
        for (int c : _clients)
            ::close(c);
        ::close(_fd);
        SSL_CTX_free(_ctx);
    }
    int port() const { return _port; }
    // Bytes the server echoed in all (a sign that every record authenticated on its side).
    std::size_t echoed() const { return _echoed; }

private:
    static int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                          unsigned int inLen, void* self)
    {
        const std::string& want = static_cast<TlsPeer*>(self)->_options.alpn;
        for (unsigned int i = 0; i < inLen; i += 1u + in[i])
            if (std::string(reinterpret_cast<const char*>(in + i + 1), in[i]) == want) {
                *out = in + i + 1;
                *outLen = in[i];
                return SSL_TLSEXT_ERR_OK;
            }
        return SSL_TLSEXT_ERR_NOACK;
    }

    void acceptLoop()
    {
        while (!_stop) {
            const int c = ::accept(_fd, nullptr, nullptr);
            if (c < 0)
                return;
            std::lock_guard lock(_mutex);
            _clients.push_back(c);
            _connections.emplace_back([this, c] { serve(c); });
        }
    }

    void serve(int c)
    {
        if (_options.silent) {
            char b;
            while (::read(c, &b, 1) > 0) {
            }
            return;
        }
        SSL* ssl = SSL_new(_ctx);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
            std::vector<char> buf(64 * 1024);
            for (;;) {
                const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
                if (n <= 0)
                    break;
                if (_options.keyUpdateEachEcho)
                    SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
                if (SSL_write(ssl, buf.data(), n) != n)
                    break;
                _echoed += static_cast<std::size_t>(n);
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }

    TlsPeerOptions _options;
    SSL_CTX* _ctx = nullptr;
    int _fd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<std::size_t> _echoed{0};
    std::thread _accepting;
    std::mutex _mutex;
    std::vector<int> _clients;
    std::vector<std::thread> _connections;
};

}  // namespace tovra::test
