#include "engine/outbound/hysteria_frames.h"

#include <sodium.h>

namespace tovra::engine::hysteria {
namespace {

constexpr std::uint64_t kTcpRequest = 0x401;

void appendText(std::vector<std::uint8_t>& out, std::string_view text)
{
    appendVarint(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

std::size_t udpHeaderSize(std::string_view address)
{
    std::vector<std::uint8_t> length;
    appendVarint(length, address.size());
    return 8 + length.size() + address.size();
}

void appendUdpHeader(std::vector<std::uint8_t>& out, std::uint32_t session, std::uint16_t packet,
                     std::uint8_t fragment, std::uint8_t count, std::string_view address)
{
    out.insert(out.end(),
               {static_cast<std::uint8_t>(session >> 24), static_cast<std::uint8_t>(session >> 16),
                static_cast<std::uint8_t>(session >> 8), static_cast<std::uint8_t>(session),
                static_cast<std::uint8_t>(packet >> 8), static_cast<std::uint8_t>(packet), fragment, count});
    appendText(out, address);
}

}  // namespace

void appendVarint(std::vector<std::uint8_t>& out, std::uint64_t value)
{
    if (value < 0x40) {
        out.push_back(static_cast<std::uint8_t>(value));
    } else if (value < 0x4000) {
        out.insert(out.end(),
                   {static_cast<std::uint8_t>(0x40 | value >> 8), static_cast<std::uint8_t>(value)});
    } else if (value < 0x40000000) {
        out.insert(out.end(),
                   {static_cast<std::uint8_t>(0x80 | value >> 24), static_cast<std::uint8_t>(value >> 16),
                    static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
    } else {
        out.push_back(static_cast<std::uint8_t>(0xC0 | value >> 56));
        for (int shift = 48; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

std::optional<std::pair<std::uint64_t, std::size_t>> readVarint(std::span<const std::uint8_t> in)
{
    if (in.empty())
        return std::nullopt;
    const std::size_t size = std::size_t{1} << (in[0] >> 6);
    if (in.size() < size)
        return std::nullopt;
    std::uint64_t value = in[0] & 0x3F;
    for (std::size_t i = 1; i < size; ++i)
        value = value << 8 | in[i];
    return std::pair{value, size};
}

std::string padding(std::size_t min, std::size_t max)
{
    static constexpr std::string_view alphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string out(min + randombytes_uniform(static_cast<std::uint32_t>(max - min + 1)), '0');
    for (auto& c : out)
        c = alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
    return out;
}

std::vector<std::uint8_t> tcpRequest(std::string_view address)
{
    std::vector<std::uint8_t> out;
    appendVarint(out, kTcpRequest);
    appendText(out, address);
    appendText(out, padding(64, 512));
    return out;
}

std::optional<TcpResponse> parseTcpResponse(std::span<const std::uint8_t> in, bool& malformed)
{
    malformed = false;
    if (in.empty())
        return std::nullopt;
    TcpResponse response;
    response.ok = in[0] == 0;
    std::size_t at = 1;
    const auto messageSize = readVarint(in.subspan(at));
    if (!messageSize)
        return std::nullopt;
    at += messageSize->second;
    // A response is small; anything claiming more is not one.
    if (messageSize->first > 65536) {
        malformed = true;
        return std::nullopt;
    }
    if (in.size() < at + messageSize->first)
        return std::nullopt;
    response.message.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
                            in.begin() + static_cast<std::ptrdiff_t>(at + messageSize->first));
    at += static_cast<std::size_t>(messageSize->first);
    const auto paddingSize = readVarint(in.subspan(at));
    if (!paddingSize)
        return std::nullopt;
    at += paddingSize->second;
    if (paddingSize->first > 65536) {
        malformed = true;
        return std::nullopt;
    }
    if (in.size() < at + paddingSize->first)
        return std::nullopt;
    response.size = at + static_cast<std::size_t>(paddingSize->first);
    return response;
}

std::optional<UdpMessage> parseUdpMessage(std::span<const std::uint8_t> in)
{
    if (in.size() < 9)
        return std::nullopt;
    UdpMessage m;
    m.session = static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 |
                static_cast<std::uint32_t>(in[2]) << 8 | in[3];
    m.packet = static_cast<std::uint16_t>(in[4] << 8 | in[5]);
    m.fragment = in[6];
    m.count = in[7];
    const auto length = readVarint(in.subspan(8));
    if (!length || m.count == 0 || m.fragment >= m.count)
        return std::nullopt;
    const std::size_t at = 8 + length->second;
    if (in.size() < at + length->first)
        return std::nullopt;
    m.address.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
                     in.begin() + static_cast<std::ptrdiff_t>(at + length->first));
    m.payload = in.subspan(at + static_cast<std::size_t>(length->first));
    return m;
}

std::vector<std::vector<std::uint8_t>> udpDatagrams(std::uint32_t session, std::uint16_t packet,
                                                    std::string_view address,
                                                    std::span<const std::uint8_t> payload, std::size_t max)
{
    const std::size_t header = udpHeaderSize(address);
    if (max <= header)
        return {};
    const std::size_t room = max - header;
    const std::size_t count = payload.empty() ? 1 : (payload.size() + room - 1) / room;
    if (count > 255)
        return {};
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto piece = payload.subspan(i * room, std::min(room, payload.size() - i * room));
        auto& datagram = out.emplace_back();
        datagram.reserve(header + piece.size());
        appendUdpHeader(datagram, session, packet, static_cast<std::uint8_t>(i),
                        static_cast<std::uint8_t>(count), address);
        datagram.insert(datagram.end(), piece.begin(), piece.end());
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> Reassembler::add(const UdpMessage& message)
{
    if (message.count == 1)
        return std::vector<std::uint8_t>(message.payload.begin(), message.payload.end());
    if (message.packet != _packet || _parts.size() != message.count) {
        _packet = message.packet;
        _parts.assign(message.count, std::nullopt);
        _have = 0;
    }
    auto& part = _parts[message.fragment];
    if (!part) {
        part.emplace(message.payload.begin(), message.payload.end());
        ++_have;
    }
    if (_have < _parts.size())
        return std::nullopt;
    std::vector<std::uint8_t> whole;
    for (auto& piece : _parts)
        whole.insert(whole.end(), piece->begin(), piece->end());
    _parts.clear();
    _have = 0;
    return whole;
}

}  // namespace tovra::engine::hysteria
