// The "hysteria" outbound (Hysteria 2 over QUIC). One connection to the server carries every TCP
// connection as a bidirectional stream (request and response frames, then the destination's bytes) and
// every UDP flow as a session of datagrams; see hysteria_frames.h for the formats.

#include <array>

#include "engine/adapter/registry.h"
#include "engine/common/result.h"
#include "engine/common/stream_util.h"
#include "engine/outbound/hysteria_client.h"
#include "engine/outbound/hysteria_udp.h"
#include "engine/quic/quic_stream.h"

#include <boost/asio/this_coro.hpp>

namespace tovra::engine::hysteria {
namespace {

// Reads one varint of the response byte by byte, so nothing of the destination's bytes is taken.
Task<Result<std::uint64_t>> readVarintFrom(Stream& stream)
{
    std::array<std::uint8_t, 8> bytes{};
    if (const auto r = co_await readExactly(stream, asio::buffer(bytes.data(), 1)); r.ec)
        co_return Result<std::uint64_t>::failure(r.ec.message());
    const std::size_t size = std::size_t{1} << (bytes[0] >> 6);
    if (size > 1)
        if (const auto r = co_await readExactly(stream, asio::buffer(bytes.data() + 1, size - 1)); r.ec)
            co_return Result<std::uint64_t>::failure(r.ec.message());
    co_return readVarint(std::span(bytes).first(size))->first;
}

// The TCP response: empty when the server connected, else why not.
Task<std::string> readTcpResponse(Stream& stream)
{
    std::uint8_t status = 0;
    if (const auto r = co_await readExactly(stream, asio::buffer(&status, 1)); r.ec)
        co_return "hysteria: no response from the server (" + r.ec.message() + ")";
    std::string message;
    for (int part = 0; part < 2; ++part) {
        auto size = co_await readVarintFrom(stream);
        if (!size)
            co_return "hysteria: no response from the server (" + size.error() + ")";
        if (size.value() > 65536)
            co_return std::string("hysteria: malformed response from the server");
        std::string bytes(static_cast<std::size_t>(size.value()), '\0');
        if (const auto r = co_await readExactly(stream, asio::buffer(bytes)); r.ec)
            co_return "hysteria: no response from the server (" + r.ec.message() + ")";
        if (part == 0)
            message = std::move(bytes);
    }
    if (status != 0)
        co_return "hysteria: the server could not connect" +
            (message.empty() ? std::string() : ": " + message);
    co_return std::string();
}

class HysteriaOutbound final : public Outbound
{
public:
    HysteriaOutbound(std::shared_ptr<const Settings> settings, OutboundEnv& env)
        : _client(std::make_shared<HysteriaClient>(std::move(settings), env.tasks))
    {
    }

    Task<Result<StreamPtr>> dial(Destination destination) override
    {
        auto link = co_await _client->link();
        if (!link)
            co_return Result<StreamPtr>::failure(link.error());
        auto opened = co_await quic::openQuicStream(link.value()->connection);
        if (!opened)
            co_return Result<StreamPtr>::failure("hysteria: " + opened.error());
        StreamPtr stream = std::move(opened.value());
        const auto request = tcpRequest(destination.text());
        if (const auto w = co_await stream->writeAll(asio::buffer(request)); w.ec)
            co_return Result<StreamPtr>::failure("hysteria: " + w.ec.message());
        if (const auto refused = co_await readTcpResponse(*stream); !refused.empty())
            co_return Result<StreamPtr>::failure(refused);
        co_return stream;
    }

    Task<Result<PacketConnPtr>> dialPacket(Destination) override
    {
        auto link = co_await _client->link();
        if (!link)
            co_return Result<PacketConnPtr>::failure(link.error());
        if (!link.value()->udp)
            co_return Result<PacketConnPtr>::failure("hysteria: the server does not relay UDP");
        co_return openUdpSession(link.value(), co_await asio::this_coro::executor);
    }

private:
    std::shared_ptr<HysteriaClient> _client;
};

OutboundBuilder hysteriaOutbound(const JsonNode& outbound)
{
    auto settings = std::make_shared<const Settings>(parseSettings(outbound));
    return [settings](OutboundEnv& env) -> OutboundPtr {
        return std::make_unique<HysteriaOutbound>(settings, env);
    };
}

// The "hysteria" network exists only under the hysteria outbound, which reads its settings itself.
class HysteriaNetwork final : public Transport
{
public:
    Task<Result<StreamPtr>> dial(const Destination&, TransportLower&) override
    {
        co_return Result<StreamPtr>::failure("the hysteria network carries only the hysteria outbound");
    }
};

TransportBuilder hysteriaNetwork(const JsonNode&)
{
    return [](TransportEnv&) -> std::unique_ptr<Transport> { return std::make_unique<HysteriaNetwork>(); };
}

const bool registered =
    registerOutbound("hysteria", hysteriaOutbound) && registerTransport("hysteria", hysteriaNetwork);

}  // namespace
}  // namespace tovra::engine::hysteria
