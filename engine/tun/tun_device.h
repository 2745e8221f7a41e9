#pragma once

// The TUN adapter: raw IP packets in and out, plus the system state around it (addresses, routes,
// leak blocking), all undone when the device goes away.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "engine/tun/tun_settings.h"

namespace tovra::engine::netstack {

class TunDevice
{
public:
    virtual ~TunDevice() = default;

    // Blocks until a packet arrives and gives its size; 0 once stop() was called or the device failed.
    virtual std::size_t read(std::span<std::uint8_t> buffer) = 0;
    // Sends one packet into the system; safe from any thread.
    virtual void write(std::span<const std::uint8_t> packet) = 0;
    // With checksum offload the system hands over packets whose TCP/UDP checksum field holds only the
    // pseudo-header sum (it completes the sum itself), and TCP packets larger than the MTU (it segments
    // them). For the packet last read, on the reading thread:
    virtual bool lastReadChecksumPartial() const { return false; }
    // Sends the packet last read back in, rewritten, keeping what the offload needs to know about it.
    virtual void writeBack(std::span<const std::uint8_t> packet) { write(packet); }
    // Wakes a blocked read(); later reads give 0.
    virtual void stop() = 0;
    // Removes the adapter and the system state around it; later writes are dropped. Call it once the
    // reader has returned. The destructor does it too.
    virtual void close() = 0;
};

struct TunOpenResult
{
    std::unique_ptr<TunDevice> device;
    std::string error;  // set when device is empty
};

// Creates the adapter with its addresses and MTU, then the system routes and leak blocking the settings
// ask for. Left-overs of an earlier run that ended without cleaning up are removed first.
TunOpenResult openTunDevice(const TunSettings& settings);

// Removes what an adapter's process that was killed left around it (see engine::removeLeftSystemState).
void removeLeftSystemState();

// Puts the route mark on a socket the engine opens for its own traffic, so the engine never routes
// itself into its own adapter. Harmless while no adapter is up; a no-op without the right to mark.
void markOwnSocket(std::uintptr_t nativeHandle);

}  // namespace tovra::engine::netstack
