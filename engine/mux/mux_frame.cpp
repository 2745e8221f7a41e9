#include "engine/mux/mux_frame.h"

#include "engine/common/big_endian.h"
#include "engine/outbound/proxy_address.h"

namespace tovra::engine::mux {

namespace {

constexpr std::uint8_t kNetworkTcp = 1, kNetworkUdp = 2;
const char* const kMuxCoolHost = "v1.mux.cool";
constexpr std::uint16_t kMuxCoolPort = 9527;

std::size_t u16At(crypto::Bytes in, std::size_t at)
{
    return readBigEndian<std::uint16_t>(in.data() + at);
}

}  // namespace

bool appendFrame(std::vector<std::uint8_t>& out, const FrameHead& head, crypto::Bytes data)
{
    if (data.size() > 0xFFFF)
        return false;
    const std::size_t start = out.size();
    out.resize(start + 2);
    out.insert(out.end(), {static_cast<std::uint8_t>(head.session >> 8),
                           static_cast<std::uint8_t>(head.session), static_cast<std::uint8_t>(head.status),
                           static_cast<std::uint8_t>(head.option | (data.empty() ? 0 : kOptionData))});
    if (head.target) {
        out.push_back(head.target->network == Network::udp ? kNetworkUdp : kNetworkTcp);
        if (!appendVAddress(out, *head.target)) {
            out.resize(start);
            return false;
        }
    }
    writeBigEndian(out.data() + start, static_cast<std::uint16_t>(out.size() - start - 2));
    if (!data.empty()) {
        appendBigEndian(out, static_cast<std::uint16_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    return true;
}

FrameParse parseFrame(crypto::Bytes in)
{
    if (in.size() < 2)
        return {};
    const std::size_t metaSize = u16At(in, 0);
    if (metaSize < 4)
        return {std::nullopt, true};
    if (in.size() < 2 + metaSize)
        return {};
    const crypto::Bytes meta = in.subspan(2, metaSize);
    ParsedFrame f;
    f.head.session = static_cast<std::uint16_t>(u16At(meta, 0));
    if (meta[2] < 1 || meta[2] > 4)
        return {std::nullopt, true};
    f.head.status = static_cast<Status>(meta[2]);
    f.head.option = meta[3];
    // New frames always name a target; keep frames of UDP sessions may. What follows (a global id) is not
    // ours.
    if (metaSize > 4 && (f.head.status == Status::open || f.head.status == Status::keep)) {
        const std::uint8_t network = meta[4];
        if (network != kNetworkTcp && network != kNetworkUdp)
            return {std::nullopt, true};
        const auto address = parseVAddress(meta.subspan(5));
        if (!address.address)
            return {std::nullopt, true};
        f.head.target = address.address->destination;
        f.head.target->network = network == kNetworkUdp ? Network::udp : Network::tcp;
    }
    f.size = 2 + metaSize;
    if (f.head.option & kOptionData) {
        if (in.size() < f.size + 2)
            return {};
        const std::size_t dataSize = u16At(in, f.size);
        if (in.size() < f.size + 2 + dataSize)
            return {};
        f.data = in.subspan(f.size + 2, dataSize);
        f.size += 2 + dataSize;
    }
    return {std::move(f), false};
}

Destination muxCoolDestination()
{
    return Destination::parse(kMuxCoolHost, kMuxCoolPort);
}

bool isMuxCool(const Destination& to)
{
    return to.isDomain() && to.domain == kMuxCoolHost;
}

}  // namespace tovra::engine::mux
