// The "trojan" outbound. Request, then the destination's bytes both ways:
//
//     hex(SHA-224(password)) (56 characters) CRLF | command (1 CONNECT, 3 UDP) | SOCKS address | CRLF
//
// UDP travels inside the same stream, each packet as [SOCKS address | length u16 | CRLF | payload].

#include <cstring>

#include "engine/adapter/registry.h"
#include "engine/common/big_endian.h"
#include "engine/common/byte_buffer.h"
#include "engine/crypto/digest.h"
#include "engine/outbound/packet_stream.h"
#include "engine/outbound/proxy_address.h"
#include "engine/outbound/server_entry.h"
#include "engine/outbound/trojan.h"
#include "engine/transport/dialer.h"

namespace tovra::engine {

std::vector<std::uint8_t> trojanRequest(std::string_view password, bool udp, const Destination& to)
{
    const std::string hash = crypto::toHex(crypto::sha224(crypto::asBytes(password)));
    std::vector<std::uint8_t> out(hash.begin(), hash.end());
    out.insert(out.end(), {'\r', '\n', static_cast<std::uint8_t>(udp ? 3 : 1)});
    if (!appendSocksAddress(out, to))
        return {};
    out.insert(out.end(), {'\r', '\n'});
    return out;
}

namespace {

struct Settings
{
    Destination server;
    std::string password;
};

// Trojan's UDP packets inside the stream.
class TrojanFraming final : public PacketFraming
{
public:
    bool encode(std::vector<std::uint8_t>& out, crypto::Bytes payload, const Destination& to) override
    {
        if (!appendSocksAddress(out, to) || payload.size() > 0xFFFF)
            return false;
        appendBigEndian(out, static_cast<std::uint16_t>(payload.size()));
        out.insert(out.end(), {'\r', '\n'});
        out.insert(out.end(), payload.begin(), payload.end());
        return true;
    }

    DecodeResult decode(crypto::Bytes in) override
    {
        const auto address = parseSocksAddress(in);
        if (address.malformed)
            return DecodeResult::malformedInput();
        if (!address.address)
            return {};
        const std::size_t at = address.address->size;
        if (in.size() < at + 4)
            return {};
        const std::size_t size = readBigEndian<std::uint16_t>(in.data() + at);
        if (in[at + 2] != '\r' || in[at + 3] != '\n')
            return DecodeResult::malformedInput();
        if (in.size() < at + 4 + size)
            return {};
        return DecodeResult::packetAt(at + 4, size, address.address->destination);
    }
};

class TrojanOutbound final : public Outbound
{
public:
    TrojanOutbound(std::shared_ptr<const Settings> settings, OutboundEnv& env)
        : _settings(std::move(settings)), _dialer(env.dialer)
    {
    }

    Task<Result<StreamPtr>> dial(Destination destination) override
    {
        auto stream = co_await open(destination, false);
        co_return stream;
    }

    Task<Result<PacketConnPtr>> dialPacket(Destination destination) override
    {
        auto stream = co_await open(destination, true);
        if (!stream)
            co_return Result<PacketConnPtr>::failure(stream.error());
        co_return makePacketStream(std::move(stream.value()), std::make_unique<TrojanFraming>(), destination);
    }

private:
    Task<Result<StreamPtr>> open(const Destination& destination, bool udp)
    {
        const auto request = trojanRequest(_settings->password, udp, destination);
        if (request.empty())
            co_return Result<StreamPtr>::failure("trojan: destination name too long");
        auto raw = co_await _dialer.dial(_settings->server);
        if (!raw)
            co_return raw;
        StreamPtr stream = std::move(raw.value());
        if (const auto w = co_await stream->writeAll(asio::buffer(request)); w.ec)
            co_return Result<StreamPtr>::failure("trojan: " + w.ec.message());
        co_return stream;
    }

    std::shared_ptr<const Settings> _settings;
    Dialer& _dialer;
};

OutboundBuilder trojanOutbound(const JsonNode& outbound)
{
    const auto entry = firstServer(outbound);
    const JsonNode& server = entry.node;
    auto settings = std::make_shared<Settings>();
    settings->server = entry.destination;
    settings->password = server.text("password");
    if (settings->password.empty())
        server.failMember("password", "expected a password");
    if (const std::string flow = server.text("flow"); !flow.empty())
        server.unsupportedValue("flow", flow);
    return [settings](OutboundEnv& env) -> OutboundPtr {
        return std::make_unique<TrojanOutbound>(settings, env);
    };
}

const bool registered = registerOutbound("trojan", trojanOutbound);

}  // namespace
}  // namespace tovra::engine
