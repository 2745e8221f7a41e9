#include "engine/sniff/quic_initial.h"
#include "engine/sniff/sniff.h"

namespace tovra::engine::netstack {

namespace {

// A ClientHello with post-quantum key shares fills two or three Initials; more is not a browser.
constexpr std::uint64_t kMaxCrypto = 16384;

}  // namespace

bool QuicSniffer::addCrypto(std::uint64_t offset, std::span<const std::uint8_t> data)
{
    if (offset > kMaxCrypto || data.size() > kMaxCrypto - offset) {
        return false;
    }
    const std::size_t end = std::size_t(offset) + data.size();
    if (_crypto.size() < end) {
        _crypto.resize(end);
        _have.resize(end);
    }
    std::copy(data.begin(), data.end(), _crypto.begin() + std::ptrdiff_t(offset));
    std::fill(_have.begin() + std::ptrdiff_t(offset), _have.begin() + std::ptrdiff_t(end), true);
    return true;
}

SniffResult QuicSniffer::feed(std::span<const std::uint8_t> datagram)
{
    bool anyInitial = false;
    while (!datagram.empty()) {
        const auto packet = openQuicInitial(datagram);
        if (!packet) {
            break;
        }
        anyInitial = true;
        datagram = datagram.subspan(packet->length);
        const std::span<const std::uint8_t> frames(packet->payload);
        std::size_t pos = 0;
        while (pos < frames.size()) {
            const auto type = readQuicVarint(frames, pos);
            if (!type) {
                return {};
            }
            if (*type == 0x00 || *type == 0x01) {  // PADDING, PING
                continue;
            }
            if (*type == 0x02 || *type == 0x03) {  // ACK: largest, delay, range count, first range, ranges
                auto largest = readQuicVarint(frames, pos), delay = readQuicVarint(frames, pos),
                     count = readQuicVarint(frames, pos), first = readQuicVarint(frames, pos);
                if (!largest || !delay || !count || !first) {
                    return {};
                }
                for (std::uint64_t i = 0; i < *count * 2 + (*type == 0x03 ? 3 : 0); ++i) {
                    if (!readQuicVarint(frames, pos)) {
                        return {};
                    }
                }
                continue;
            }
            if (*type != 0x06) {  // anything but CRYPTO ends what an Initial can tell us
                break;
            }
            const auto offset = readQuicVarint(frames, pos);
            const auto length = readQuicVarint(frames, pos);
            if (!offset || !length || *length > frames.size() - pos ||
                !addCrypto(*offset, frames.subspan(pos, *length))) {
                return {};
            }
            pos += *length;
        }
    }
    if (!anyInitial) {
        return {};
    }
    std::size_t contiguous = 0;
    while (contiguous < _have.size() && _have[contiguous]) {
        ++contiguous;
    }
    return sniffClientHello(std::span<const std::uint8_t>(_crypto).first(contiguous));
}

}  // namespace tovra::engine::netstack
