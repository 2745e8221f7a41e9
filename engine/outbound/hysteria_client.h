#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/outbound/hysteria_frames.h"
#include "engine/outbound/hysteria_settings.h"
#include "engine/quic/quic_connection.h"
#include "engine/quic/wakeup.h"

namespace tovra::engine {
class TaskGroup;
}

namespace tovra::engine::hysteria {

// The replies of the UDP sessions of one connection, by session id. The connection delivers datagrams
// under its lock; receivers take them on their own executors.
class UdpSessions
{
public:
    struct Reply
    {
        std::string address;
        std::vector<std::uint8_t> payload;
    };
    struct Inbox
    {
        explicit Inbox(quic::Wakeup w) : wakeup(std::move(w)) {}
        std::mutex mutex;
        std::deque<Reply> replies;
        Reassembler reassembler;
        quic::Wakeup wakeup;
    };

    std::uint32_t add(std::shared_ptr<Inbox> inbox);
    void remove(std::uint32_t session);
    void deliver(std::span<const std::uint8_t> datagram);
    // The connection ended: every receiver looks again.
    void wakeAll();

private:
    std::mutex _mutex;
    std::uint32_t _next = 1;
    std::map<std::uint32_t, std::weak_ptr<Inbox>> _inboxes;
};

// One authenticated QUIC connection to the server.
struct Link
{
    std::shared_ptr<quic::QuicConnection> connection;
    bool udp = false;  // the server relays UDP
    std::shared_ptr<UdpSessions> sessions = std::make_shared<UdpSessions>();
};

// The connection an outbound's streams and UDP sessions share: made on first use, authenticated, and
// made again once it has failed. Concurrent callers wait for the one attempt in flight.
class HysteriaClient
{
public:
    HysteriaClient(std::shared_ptr<const Settings> settings, TaskGroup& tasks);
    ~HysteriaClient();
    HysteriaClient(const HysteriaClient&) = delete;
    HysteriaClient& operator=(const HysteriaClient&) = delete;

    Task<Result<std::shared_ptr<Link>>> link();

private:
    Task<Result<std::shared_ptr<Link>>> establish();

    std::shared_ptr<const Settings> _settings;
    TaskGroup& _tasks;
    std::mutex _mutex;
    std::shared_ptr<Link> _current;
    bool _connecting = false;
    std::uint64_t _attempts = 0;  // finished attempts
    std::string _lastError;
    std::vector<quic::Wakeup> _waiters;
};

}  // namespace tovra::engine::hysteria
