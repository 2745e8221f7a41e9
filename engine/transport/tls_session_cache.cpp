#include "engine/transport/tls_session_cache.h"

namespace tovra::engine {

void SslSessionFree::operator()(SSL_SESSION* session) const
{
    SSL_SESSION_free(session);
}

SslSessionPtr TlsSessionCache::take(const std::string& server)
{
    std::lock_guard lock(_mutex);
    const auto it = _sessions.find(server);
    if (it == _sessions.end())
        return nullptr;
    SslSessionPtr session = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty())
        _sessions.erase(it);
    return session;
}

void TlsSessionCache::put(const std::string& server, SslSessionPtr session)
{
    if (!session || !SSL_SESSION_is_resumable(session.get()))
        return;
    std::lock_guard lock(_mutex);
    // Past the cap some other server's tickets make room: it only costs that server a full handshake.
    if (_sessions.size() >= kServers && !_sessions.contains(server))
        _sessions.erase(_sessions.begin());
    auto& tickets = _sessions[server];
    tickets.push_back(std::move(session));
    if (tickets.size() > kPerServer)
        tickets.pop_front();
}

}  // namespace tovra::engine
