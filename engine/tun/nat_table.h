#pragma once

// The port map of the address rewrite: each TCP flow from the adapter gets one port of a fixed range
// as its rewritten source port, so the kernel's replies (addressed to that port) find their way back and
// the inbound learns where the flow was going. Bounded by the range; idle entries expire.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/tun/ip_packet.h"

namespace tovra::engine::netstack {

struct Flow
{
    IpEndpoint source;       // the program's end, as it sent the packet
    IpEndpoint destination;  // where it was going
    bool operator==(const Flow&) const = default;
};

struct FlowHash
{
    std::size_t operator()(const Flow& f) const noexcept;
};

class NatTable
{
public:
    using Clock = std::chrono::steady_clock;

    // Ports [firstPort, firstPort + count) are handed out; an entry unused for `idle` may be reused.
    NatTable(std::uint16_t firstPort, std::uint16_t count, Clock::duration idle, Clock::duration linger);

    // The port of a known flow, refreshing it.
    std::optional<std::uint16_t> find(const Flow& flow, Clock::time_point now);
    // The port of the flow, taking a new one when it is new; none when every port is busy.
    std::optional<std::uint16_t> findOrAdd(const Flow& flow, Clock::time_point now);
    // The flow that owns a port, refreshing it.
    std::optional<Flow> flowOf(std::uint16_t port, Clock::time_point now);
    // A FIN went by in one direction (0: from the program, 1: towards it), or an RST: once the flow is
    // over its port is kept only for `linger`, for the last ACKs and retransmissions.
    void noteFin(std::uint16_t port, int direction, Clock::time_point now);
    void noteReset(std::uint16_t port, Clock::time_point now);

    std::size_t size() const;

private:
    struct Slot
    {
        Flow flow;
        Clock::time_point lastUse;
        bool used = false;
        bool over = false;
        std::uint8_t fins = 0;
    };
    bool expired(const Slot& slot, Clock::time_point now) const
    {
        return now - slot.lastUse >= (slot.over ? _linger : _idle);
    }
    Slot* slotOf(std::uint16_t port);
    void freeSlot(std::size_t index);

    const std::uint16_t _firstPort;
    const Clock::duration _idle;
    const Clock::duration _linger;
    mutable std::mutex _mutex;
    std::vector<Slot> _slots;
    std::unordered_map<Flow, std::size_t, FlowHash> _index;
    // Ports are handed out round-robin, so a freed port rests as long as possible before reuse (the
    // kernel may still hold the old connection in TIME_WAIT).
    std::size_t _cursor = 0;
};

}  // namespace tovra::engine::netstack
