#include "engine/outbound/hysteria_udp.h"

#include <algorithm>
#include <charconv>

namespace tovra::engine::hysteria {
namespace {

// "host:port", the host of an IPv6 address in brackets.
std::optional<Destination> parseAddress(const std::string& address)
{
    const auto colon = address.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    std::uint16_t port = 0;
    const char* end = address.data() + address.size();
    if (std::from_chars(address.data() + colon + 1, end, port).ptr != end)
        return std::nullopt;
    std::string_view host(address.data(), colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return Destination::parse(host, port, Network::udp);
}

class UdpSession final : public PacketConn
{
public:
    UdpSession(std::shared_ptr<Link> link, Executor executor)
        : _link(std::move(link)), _executor(std::move(executor)),
          _inbox(std::make_shared<UdpSessions::Inbox>(quic::Wakeup(_executor))),
          _session(_link->sessions->add(_inbox))
    {
    }
    ~UdpSession() override { _link->sessions->remove(_session); }

    Executor executor() override { return _executor; }

    Task<error_code> sendTo(asio::const_buffer payload, const Destination& to) override
    {
        if (_closed || !_link->connection->alive())
            co_return make_error_code(asio::error::connection_aborted);
        const std::span bytes(static_cast<const std::uint8_t*>(payload.data()), payload.size());
        const auto datagrams =
            udpDatagrams(_session, _nextPacket++, to.text(), bytes, _link->connection->maxDatagramPayload());
        if (datagrams.empty())
            co_return make_error_code(asio::error::message_size);
        for (const auto& datagram : datagrams)
            _link->connection->sendDatagram(datagram);
        co_return error_code();
    }

    Task<IoResult> receiveFrom(asio::mutable_buffer buffer, Destination& from) override
    {
        for (;;) {
            if (_closed)
                co_return IoResult{make_error_code(asio::error::operation_aborted)};
            {
                std::lock_guard lock(_inbox->mutex);
                while (!_inbox->replies.empty()) {
                    UdpSessions::Reply reply = std::move(_inbox->replies.front());
                    _inbox->replies.pop_front();
                    const auto origin = parseAddress(reply.address);
                    if (!origin)
                        continue;
                    from = *origin;
                    const std::size_t n = std::min(buffer.size(), reply.payload.size());
                    std::copy_n(reply.payload.data(), n, static_cast<std::uint8_t*>(buffer.data()));
                    co_return IoResult{{}, n};
                }
            }
            if (!_link->connection->alive())
                co_return IoResult{make_error_code(asio::error::connection_aborted)};
            co_await _inbox->wakeup.wait();
        }
    }

    void close() override
    {
        _closed = true;
        _inbox->wakeup.notify();
    }

private:
    std::shared_ptr<Link> _link;
    Executor _executor;
    std::shared_ptr<UdpSessions::Inbox> _inbox;
    std::uint32_t _session;
    std::uint16_t _nextPacket = 0;
    bool _closed = false;
};

}  // namespace

PacketConnPtr openUdpSession(std::shared_ptr<Link> link, Executor executor)
{
    return std::make_unique<UdpSession>(std::move(link), std::move(executor));
}

}  // namespace tovra::engine::hysteria
