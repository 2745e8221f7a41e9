// The "vless" outbound (encryption "none", no flow). Request:
//
//     version 0 | uuid (16) | add-ons length 0 | command (1 TCP, 2 UDP, 3 mux) | VMess-form address (not for
//     mux)
//
// Response: version | add-ons length | add-ons, then the destination's bytes. UDP: one flow to the
// request's destination, each datagram as [length u16 big-endian | payload].

#include "engine/outbound/vless.h"
#include "engine/adapter/registry.h"
#include "engine/common/big_endian.h"
#include "engine/common/byte_buffer.h"
#include "engine/mux/mux_frame.h"
#include "engine/outbound/packet_stream.h"
#include "engine/outbound/proxy_address.h"
#include "engine/outbound/server_entry.h"
#include "engine/transport/dialer.h"
#include "engine/transport/layered_stream.h"

namespace tovra::engine {

std::vector<std::uint8_t> vlessRequest(const Key16& uuid, bool udp, const Destination& to)
{
    std::vector<std::uint8_t> out(1 + uuid.size() + 1, 0);
    std::copy(uuid.begin(), uuid.end(), out.begin() + 1);
    if (mux::isMuxCool(to)) {
        out.push_back(mux::kMuxCommand);  // no address: the frames name their targets
        return out;
    }
    out.push_back(udp ? 2 : 1);
    if (!appendVAddress(out, to))
        return {};
    return out;
}

namespace {

struct Settings
{
    Destination server;
    Key16 uuid{};
};

// Drops the response header in front of the first bytes.
class VlessStream final : public LayeredStream
{
public:
    using LayeredStream::LayeredStream;

    Task<IoResult> readSome(asio::mutable_buffer buffer) override
    {
        while (!_headerDone) {
            if (_in.size() >= 2 && _in.size() >= 2u + _in.data()[1]) {
                if (_in.data()[0] != 0)
                    co_return IoResult{corruptStreamError(), 0};
                _in.consume(2u + _in.data()[1]);
                _headerDone = true;
                break;
            }
            auto room = _in.prepare(16 * 1024);
            const auto r = co_await _inner->readSome(asio::buffer(room.data(), room.size()));
            if (r.ec)
                co_return IoResult{r.ec, 0};
            _in.commit(r.bytes);
        }
        if (!_in.empty())
            co_return IoResult{{}, _in.take(buffer.data(), buffer.size())};
        co_return co_await _inner->readSome(buffer);
    }

    Task<IoResult> writeAll(asio::const_buffer buffer) override { return _inner->writeAll(buffer); }

private:
    bool _headerDone = false;
    ByteBuffer _in;
};

class VlessFraming final : public PacketFraming
{
public:
    bool encode(std::vector<std::uint8_t>& out, crypto::Bytes payload, const Destination&) override
    {
        if (payload.size() > 0xFFFF)
            return false;
        appendBigEndian(out, static_cast<std::uint16_t>(payload.size()));
        out.insert(out.end(), payload.begin(), payload.end());
        return true;
    }

    DecodeResult decode(crypto::Bytes in) override
    {
        if (in.size() < 2)
            return {};
        const std::size_t size = readBigEndian<std::uint16_t>(in.data());
        if (in.size() < 2 + size)
            return {};
        return DecodeResult::packetAt(2, size);
    }
};

class VlessOutbound final : public Outbound
{
public:
    VlessOutbound(std::shared_ptr<const Settings> settings, OutboundEnv& env)
        : _settings(std::move(settings)), _dialer(env.dialer)
    {
    }

    Task<Result<StreamPtr>> dial(Destination destination) override { return open(destination, false); }

    Task<Result<PacketConnPtr>> dialPacket(Destination destination) override
    {
        auto stream = co_await open(destination, true);
        if (!stream)
            co_return Result<PacketConnPtr>::failure(stream.error());
        co_return makePacketStream(std::move(stream.value()), std::make_unique<VlessFraming>(), destination);
    }

private:
    Task<Result<StreamPtr>> open(Destination destination, bool udp)
    {
        const auto request = vlessRequest(_settings->uuid, udp, destination);
        if (request.empty())
            co_return Result<StreamPtr>::failure("vless: destination name too long");
        auto raw = co_await _dialer.dial(_settings->server);
        if (!raw)
            co_return raw;
        StreamPtr stream = std::move(raw.value());
        if (const auto w = co_await stream->writeAll(asio::buffer(request)); w.ec)
            co_return Result<StreamPtr>::failure("vless: " + w.ec.message());
        co_return StreamPtr(std::make_unique<VlessStream>(std::move(stream)));
    }

    std::shared_ptr<const Settings> _settings;
    Dialer& _dialer;
};

OutboundBuilder vlessOutbound(const JsonNode& outbound)
{
    const auto entry = firstVnextUser(outbound);
    const JsonNode& user = entry.node;
    auto settings = std::make_shared<Settings>();
    settings->server = entry.server;
    settings->uuid = entry.id;
    if (const std::string encryption = user.text("encryption", "none"); encryption != "none")
        user.unsupportedValue("encryption", encryption);
    // XTLS flows (xtls-rprx-vision and kin) change the framing after the TLS handshake: not built.
    if (const std::string flow = user.text("flow"); !flow.empty())
        user.unsupportedValue("flow", flow);
    return [settings](OutboundEnv& env) -> OutboundPtr {
        return std::make_unique<VlessOutbound>(settings, env);
    };
}

const bool registered = registerOutbound("vless", vlessOutbound);

}  // namespace
}  // namespace tovra::engine
