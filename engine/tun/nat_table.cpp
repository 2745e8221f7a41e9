#include "engine/tun/nat_table.h"

#include <cstring>

namespace tovra::engine::netstack {

std::size_t FlowHash::operator()(const Flow& f) const noexcept
{
    // FNV-1a over the parts that differ between flows.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            h = (h ^ p[i]) * 1099511628211ull;
        }
    };
    mix(f.source.address.bytes.data(), f.source.address.size());
    mix(f.destination.address.bytes.data(), f.destination.address.size());
    const std::uint16_t ports[2] = {f.source.port, f.destination.port};
    mix(reinterpret_cast<const std::uint8_t*>(ports), sizeof ports);
    return std::size_t(h);
}

NatTable::NatTable(std::uint16_t firstPort, std::uint16_t count, Clock::duration idle, Clock::duration linger)
    : _firstPort(firstPort), _idle(idle), _linger(linger), _slots(count)
{
    _index.reserve(count);
}

std::optional<std::uint16_t> NatTable::find(const Flow& flow, Clock::time_point now)
{
    std::lock_guard lock(_mutex);
    const auto it = _index.find(flow);
    if (it == _index.end()) {
        return std::nullopt;
    }
    _slots[it->second].lastUse = now;
    return std::uint16_t(_firstPort + it->second);
}

std::optional<std::uint16_t> NatTable::findOrAdd(const Flow& flow, Clock::time_point now)
{
    std::lock_guard lock(_mutex);
    if (const auto it = _index.find(flow); it != _index.end()) {
        _slots[it->second].lastUse = now;
        return std::uint16_t(_firstPort + it->second);
    }
    for (std::size_t tried = 0; tried < _slots.size(); ++tried) {
        const std::size_t i = _cursor;
        _cursor = (_cursor + 1) % _slots.size();
        Slot& slot = _slots[i];
        if (slot.used && !expired(slot, now)) {
            continue;
        }
        if (slot.used) {
            freeSlot(i);
        }
        slot = Slot{flow, now, true, false, 0};
        _index.emplace(flow, i);
        return std::uint16_t(_firstPort + i);
    }
    return std::nullopt;
}

NatTable::Slot* NatTable::slotOf(std::uint16_t port)
{
    const std::size_t i = std::uint16_t(port - _firstPort);
    if (port < _firstPort || i >= _slots.size() || !_slots[i].used) {
        return nullptr;
    }
    return &_slots[i];
}

std::optional<Flow> NatTable::flowOf(std::uint16_t port, Clock::time_point now)
{
    std::lock_guard lock(_mutex);
    Slot* slot = slotOf(port);
    if (!slot) {
        return std::nullopt;
    }
    slot->lastUse = now;
    return slot->flow;
}

void NatTable::noteFin(std::uint16_t port, int direction, Clock::time_point now)
{
    std::lock_guard lock(_mutex);
    if (Slot* slot = slotOf(port)) {
        slot->fins |= std::uint8_t(1 << direction);
        slot->over = slot->fins == 3;
        slot->lastUse = now;
    }
}

void NatTable::noteReset(std::uint16_t port, Clock::time_point now)
{
    std::lock_guard lock(_mutex);
    if (Slot* slot = slotOf(port)) {
        slot->over = true;
        slot->lastUse = now;
    }
}

std::size_t NatTable::size() const
{
    std::lock_guard lock(_mutex);
    return _index.size();
}

void NatTable::freeSlot(std::size_t index)
{
    _index.erase(_slots[index].flow);
    _slots[index].used = false;
}

}  // namespace tovra::engine::netstack
