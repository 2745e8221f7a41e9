// The "vmess" outbound: AEAD request header (vmess_header.h), then the chunked body (vmess_body.h) both
// ways after the response header. UDP: one flow to the request's destination, one datagram per chunk.

#include <chrono>

#include "engine/adapter/registry.h"
#include "engine/outbound/chunk_delivery.h"
#include "engine/outbound/packet_stream.h"
#include "engine/outbound/server_entry.h"
#include "engine/outbound/vmess_body.h"
#include "engine/transport/dialer.h"
#include "engine/transport/layered_stream.h"

namespace tovra::engine {
namespace {

struct Settings
{
    Destination server;
    Key16 cmdKey{};
    VmessSecurity security = VmessSecurity::aes128Gcm;
};

class VmessStream final : public LayeredStream
{
public:
    VmessStream(StreamPtr inner, const VmessRequest& request, bool packets)
        : LayeredStream(std::move(inner)), _request(request), _response(vmessResponseKeys(request)),
          _packets(packets), _in(kChunkReadAhead + 1024)
    {
        if (request.security != VmessSecurity::zero)
            _writer.emplace(request.security, request.bodyKey, request.bodyIv);
    }

    Task<IoResult> readSome(asio::mutable_buffer buffer) override
    {
        auto* out = static_cast<std::uint8_t*>(buffer.data());
        for (;;) {
            if (!_headerDone) {
                const auto taken = openVmessResponse(_response, _request.responseCheck, _in.bytes());
                if (!taken)
                    co_return IoResult{corruptStreamError(), 0};
                if (*taken > 0) {
                    _in.consume(*taken);
                    _headerDone = true;
                    if (_request.security != VmessSecurity::zero)
                        _reader.emplace(_request.security, _response.key, _response.iv);
                }
            }
            if (_headerDone) {
                if (_ended)
                    co_return IoResult{asio::error::eof, 0};
                if (!_reader) {
                    if (!_in.empty())
                        co_return IoResult{{}, _in.take(out, buffer.size())};
                    co_return co_await _inner->readSome(buffer);
                }
                const auto d = deliverChunks(*_reader, _in, _spill, out, buffer.size(), _packets);
                if (d.bytes > 0)
                    co_return IoResult{{}, d.bytes};
                if (d.corrupt)
                    co_return IoResult{corruptStreamError(), 0};
                if (d.ended) {
                    _ended = true;
                    co_return IoResult{asio::error::eof, 0};
                }
            }
            const auto ec = co_await readMoreChunks(*_inner, _in);
            if (ec)
                co_return IoResult{ec, 0};
        }
    }

    Task<IoResult> writeAll(asio::const_buffer buffer) override
    {
        if (!_writer)
            co_return co_await _inner->writeAll(buffer);
        if (buffer.size() == 0)
            co_return IoResult{};
        if (_packets && buffer.size() > VmessBodyCodec::kMaxPayload)
            co_return IoResult{make_error_code(asio::error::message_size), 0};
        co_return co_await writeSealed(*_inner, *_writer, _out, buffer);
    }

    // The empty chunk tells the server that no more data comes; the connection stays for the answer.
    Task<error_code> shutdownWrite() override
    {
        if (!_writer)
            co_return co_await _inner->shutdownWrite();
        _out.clear();
        auto room = _out.prepare(_writer->sealedSize(0));
        _out.commit(_writer->seal({}, room.data()));
        co_return (co_await _inner->writeAll(asio::buffer(_out.data(), _out.size()))).ec;
    }

private:
    VmessRequest _request;
    VmessResponseKeys _response;
    bool _packets;
    std::optional<VmessBodyCodec> _writer;
    std::optional<VmessBodyCodec> _reader;
    bool _headerDone = false;
    bool _ended = false;
    ByteBuffer _in;
    ByteBuffer _out;
    ByteBuffer _spill;
};

class VmessOutbound final : public Outbound
{
public:
    VmessOutbound(std::shared_ptr<const Settings> settings, OutboundEnv& env)
        : _settings(std::move(settings)), _dialer(env.dialer)
    {
    }

    Task<Result<StreamPtr>> dial(Destination destination) override { return open(destination, false); }

    Task<Result<PacketConnPtr>> dialPacket(Destination destination) override
    {
        if (_settings->security == VmessSecurity::zero)
            co_return Result<PacketConnPtr>::failure("vmess: UDP needs a chunked security, not \"zero\"");
        auto stream = co_await open(destination, true);
        if (!stream)
            co_return Result<PacketConnPtr>::failure(stream.error());
        co_return makePacketStream(std::move(stream.value()), nullptr, destination);
    }

private:
    Task<Result<StreamPtr>> open(Destination destination, bool udp)
    {
        const auto request = newVmessRequest(_settings->security, udp);
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const auto header = sealVmessRequest(_settings->cmdKey, request, destination, now);
        if (header.empty())
            co_return Result<StreamPtr>::failure("vmess: destination name too long");
        auto raw = co_await _dialer.dial(_settings->server);
        if (!raw)
            co_return raw;
        StreamPtr stream = std::move(raw.value());
        if (const auto w = co_await stream->writeAll(asio::buffer(header)); w.ec)
            co_return Result<StreamPtr>::failure("vmess: " + w.ec.message());
        co_return StreamPtr(std::make_unique<VmessStream>(std::move(stream), request, udp));
    }

    std::shared_ptr<const Settings> _settings;
    Dialer& _dialer;
};

OutboundBuilder vmessOutbound(const JsonNode& outbound)
{
    const auto entry = firstVnextUser(outbound);
    const JsonNode& user = entry.node;
    auto settings = std::make_shared<Settings>();
    settings->server = entry.server;
    settings->cmdKey = vmessCmdKey(entry.id);
    // Only the AEAD header exists here; alterId above 0 asks for the legacy MD5 header.
    if (const auto alterId = user.integer("alterId", 0, 0, 65535); alterId != 0)
        user.unsupportedValue("alterId", std::to_string(alterId));
    const std::string security =
        user.choice("security", "auto", {"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"});
    // "auto" picks AES-GCM: every x86-64 and ARMv8 machine this runs on has AES instructions.
    settings->security = security == "chacha20-poly1305" ? VmessSecurity::chacha20Poly1305
                         : security == "none"            ? VmessSecurity::none
                         : security == "zero"            ? VmessSecurity::zero
                                                         : VmessSecurity::aes128Gcm;
    return [settings](OutboundEnv& env) -> OutboundPtr {
        return std::make_unique<VmessOutbound>(settings, env);
    };
}

const bool registered = registerOutbound("vmess", vmessOutbound);

}  // namespace
}  // namespace tovra::engine
