#pragma once

// Session tickets from earlier TLS connections, so that a new connection to the same server resumes:
// it then skips parsing and checking the server's certificate chain, most of a handshake's CPU, and the
// server skips its signature. Each ticket is used once, since a ticket shown twice lets an onlooker link
// the two connections; servers hand out a fresh one on every connection.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

namespace tovra::engine {

struct SslSessionFree
{
    void operator()(SSL_SESSION* session) const;
};
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslSessionFree>;

class TlsSessionCache
{
public:
    // The newest ticket kept for `server` (its address and names), taken out of the cache; null if none.
    SslSessionPtr take(const std::string& server);
    void put(const std::string& server, SslSessionPtr session);

private:
    static constexpr std::size_t kPerServer = 8;
    static constexpr std::size_t kServers = 64;

    std::mutex _mutex;
    std::map<std::string, std::deque<SslSessionPtr>> _sessions;
};

}  // namespace tovra::engine
