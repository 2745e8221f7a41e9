#pragma once

#include <functional>
#include <optional>
#include <string>

#include "engine/common/destination.h"
#include "engine/common/packet.h"
#include "engine/common/result.h"
#include "engine/stream.h"

namespace tovra::engine {

struct SniffingConfig;

// One connection or UDP flow as an inbound saw it.
struct Session
{
    Destination destination;
    std::string inboundTag;
    std::optional<Destination> source;
    // The image name of the program that opened it (e.g. "chrome.exe"); asked only when a "process"
    // rule is reached. Inbounds that cannot tell leave it empty.
    std::function<std::optional<std::string>()> process;
    // The inbound's sniffing settings, or none.
    const SniffingConfig* sniffing = nullptr;
    // Set by sniffing when it replaced an address destination by the name it found.
    std::optional<Destination> original;
};

// Routes sessions to outbounds. Call it from an I/O loop (see ioLoop()); streams and packet paths it
// gives are on the caller's executor.
class Dispatcher
{
public:
    virtual ~Dispatcher() = default;

    // Routes (sniffing first when the session asks for it), dials, and relays both ways until both
    // directions end or the instance closes. The inbound stream is closed on return.
    virtual Task<void> relay(Session session, StreamPtr inbound) = 0;
    // Routes and dials only: for inbounds that must report the outcome first (a SOCKS reply).
    virtual Task<Result<StreamPtr>> open(Session session) = 0;
    // A datagram path routed by the session's (first) destination.
    virtual Task<Result<PacketConnPtr>> openPacket(Session session) = 0;
};

}  // namespace tovra::engine
