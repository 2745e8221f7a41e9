// The "vless" outbound (encryption "none"). Request:
//
//     version 0 | uuid (16) | add-ons length | add-ons | command (1 TCP, 2 UDP, 3 mux) | VMess-form address
//     (not for mux)
//
// The add-ons are a protobuf message whose field 1 is the flow, absent without one. Response: version |
// add-ons length | add-ons, then the destination's bytes. UDP: one flow to the request's destination,
// each datagram as [length u16 big-endian | payload]. With the Vision flow (vision_stream.h) UDP goes as
// a mux session instead, one connection per flow.

#include "engine/outbound/vless.h"
#include "engine/adapter/registry.h"
#include "engine/common/big_endian.h"
#include "engine/common/byte_buffer.h"
#include "engine/mux/mux_frame.h"
#include "engine/mux/mux_stream.h"
#include "engine/outbound/packet_stream.h"
#include "engine/outbound/proxy_address.h"
#include "engine/outbound/server_entry.h"
#include "engine/outbound/vision_stream.h"
#include "engine/outbound/vision_tls.h"
#include "engine/tls13/client_stream.h"
#include "engine/transport/dialer.h"
#include "engine/transport/layered_stream.h"

namespace tovra::engine {

std::vector<std::uint8_t> vlessRequest(const Key16& uuid, bool udp, const Destination& to,
                                       std::string_view flow)
{
    std::vector<std::uint8_t> out(1 + uuid.size(), 0);
    std::copy(uuid.begin(), uuid.end(), out.begin() + 1);
    if (flow.empty()) {
        out.push_back(0);
    } else {
        constexpr std::uint8_t kFlowField = 1 << 3 | 2;  // field 1, length-delimited
        out.push_back(static_cast<std::uint8_t>(2 + flow.size()));
        out.push_back(kFlowField);
        out.push_back(static_cast<std::uint8_t>(flow.size()));
        out.insert(out.end(), flow.begin(), flow.end());
    }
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

constexpr std::string_view kVision = "xtls-rprx-vision";
// An idle connection of the Vision flow's UDP sessions is closed after this long.
constexpr std::chrono::seconds kUdpIdle(16);

struct Settings
{
    Destination server;
    Key16 uuid{};
    bool vision = false;
    bool visionUdp443 = false;                   // "-udp443": QUIC goes through too instead of being refused
    std::shared_ptr<const VisionTls> visionTls;  // the Vision flow under "tls"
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
        : _settings(std::move(settings)), _dialer(env.dialer), _tasks(env.tasks)
    {
        if (_settings->vision)
            _visionUdp = std::make_shared<mux::Pool>(1, kUdpIdle);
    }

    Task<Result<StreamPtr>> dial(Destination destination) override { return open(destination, false); }

    Task<Result<PacketConnPtr>> dialPacket(Destination destination) override
    {
        if (_visionUdp) {
            // Refused at once, so that a browser falls back to TCP without waiting for QUIC to time out.
            if (destination.port == 443 && !_settings->visionUdp443)
                co_return Result<PacketConnPtr>::failure("vless: UDP to port 443 (QUIC) is refused by the " +
                                                         std::string(kVision) + " flow");
            auto conn =
                co_await mux::openSessionPacketConn(_visionUdp, *this, _tasks, std::move(destination));
            co_return conn;
        }
        auto stream = co_await open(destination, true);
        if (!stream)
            co_return Result<PacketConnPtr>::failure(stream.error());
        co_return makePacketStream(std::move(stream.value()), std::make_unique<VlessFraming>(), destination);
    }

private:
    Task<Result<StreamPtr>> open(Destination destination, bool udp)
    {
        auto request =
            vlessRequest(_settings->uuid, udp, destination, _settings->vision ? kVision : std::string_view());
        if (request.empty())
            co_return Result<StreamPtr>::failure("vless: destination name too long");
        if (_settings->vision) {
            auto outer = co_await secureForVision();
            if (!outer)
                co_return Result<StreamPtr>::failure(outer.error());
            auto vision =
                co_await openVisionStream(std::move(outer.value()), std::move(request), _settings->uuid);
            co_return vision;
        }
        auto raw = co_await _dialer.dial(_settings->server);
        if (!raw)
            co_return raw;
        StreamPtr stream = std::move(raw.value());
        if (const auto w = co_await stream->writeAll(asio::buffer(request)); w.ec)
            co_return Result<StreamPtr>::failure("vless: " + w.ec.message());
        co_return StreamPtr(std::make_unique<VlessStream>(std::move(stream)));
    }

    // Going past the outer TLS later needs a TLS client whose records are ours: "reality" is one, and
    // "tls" gets one here.
    Task<Result<std::unique_ptr<tls13::ClientStream>>> secureForVision()
    {
        using R = Result<std::unique_ptr<tls13::ClientStream>>;
        if (_settings->visionTls) {
            auto raw = co_await _dialer.connect(_settings->server);
            if (!raw)
                co_return R::failure(raw.error());
            auto secured = co_await _settings->visionTls->secure(std::move(raw.value()), _settings->server);
            co_return secured;
        }
        auto dialed = co_await _dialer.dial(_settings->server);
        if (!dialed)
            co_return R::failure(dialed.error());
        auto* outer = dynamic_cast<tls13::ClientStream*>(dialed.value().get());
        if (!outer)
            co_return R::failure("vless: the " + std::string(kVision) +
                                 " flow needs a TLS 1.3 client of ours");
        dialed.value().release();
        co_return std::unique_ptr<tls13::ClientStream>(outer);
    }

    std::shared_ptr<const Settings> _settings;
    Dialer& _dialer;
    TaskGroup& _tasks;
    std::shared_ptr<mux::Pool> _visionUdp;  // the Vision flow's UDP sessions
};

// The Vision flow needs the raw TCP connection right under the outer TLS.
void checkVisionStream(const JsonNode& outbound, const JsonNode& user, const std::string& flow)
{
    const JsonNode stream = outbound.object("streamSettings");
    const std::string network = stream.text("network", "tcp");
    const std::string security = stream.text("security", "none");
    const std::string header = stream.object("tcpSettings").object("header").text("type", "none");
    if ((network != "tcp" && network != "raw") || header != "none" ||
        (security != "tls" && security != "reality"))
        user.failMember("flow",
                        "\"" + flow +
                            "\" needs the \"tcp\" network without a header, under \"tls\" or \"reality\"");
    // The mux may carry the flow's UDP, not its TCP (negative "concurrency").
    const JsonNode mux = outbound.object("mux");
    if (mux.boolean("enabled", false) && mux.integer("concurrency", 8, -1, 1024) >= 0)
        user.failMember("flow", "\"" + flow + "\" does not work with \"mux\" for TCP");
}

OutboundBuilder vlessOutbound(const JsonNode& outbound)
{
    const auto entry = firstVnextUser(outbound);
    const JsonNode& user = entry.node;
    auto settings = std::make_shared<Settings>();
    settings->server = entry.server;
    settings->uuid = entry.id;
    if (const std::string encryption = user.text("encryption", "none"); encryption != "none")
        user.unsupportedValue("encryption", encryption);
    const std::string flow = user.text("flow");
    if (flow == kVision || flow == std::string(kVision) + "-udp443") {
        checkVisionStream(outbound, user, flow);
        settings->vision = true;
        const JsonNode stream = outbound.object("streamSettings");
        if (stream.text("security") == "tls")
            settings->visionTls = std::make_shared<VisionTls>(stream);
        settings->visionUdp443 = flow != kVision;
    } else if (!flow.empty()) {
        user.unsupportedValue("flow", flow);
    }
    return [settings](OutboundEnv& env) -> OutboundPtr {
        return std::make_unique<VlessOutbound>(settings, env);
    };
}

const bool registered = registerOutbound("vless", vlessOutbound);

}  // namespace
}  // namespace tovra::engine
