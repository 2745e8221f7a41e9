#pragma once

#include <memory>

#include "engine/common/destination.h"
#include "engine/common/result.h"
#include "engine/stream.h"

namespace tovra::engine {

class Logger;
class TaskGroup;

// The lower half of an outbound's way to its server, given to a Transport.
class TransportLower
{
public:
    virtual ~TransportLower() = default;
    // A raw byte stream to the server: TCP, or through the outbound that "dialerProxy" names, with the
    // "finalmask" TCP masks applied.
    virtual Task<Result<StreamPtr>> connect(const Destination& server) = 0;
    // The configured security ("tls", "reality") over a raw stream; the stream itself for "none".
    virtual Task<Result<StreamPtr>> secure(StreamPtr raw, const Destination& server) = 0;
    // Both: what most transports start from.
    Task<Result<StreamPtr>> connectSecured(const Destination& server);
};

// A "network" of streamSettings (tcp, ws, grpc, ...): how the proxy's bytes travel to the server.
// Transports that keep connections (HTTP/2 pools) hold them and end them in their destructor.
class Transport
{
public:
    virtual ~Transport() = default;
    virtual Task<Result<StreamPtr>> dial(const Destination& server, TransportLower& lower) = 0;
};

// A "security" of streamSettings over a raw stream.
class Security
{
public:
    virtual ~Security() = default;
    virtual Task<Result<StreamPtr>> secure(StreamPtr raw, const Destination& server) = 0;
};

// A "finalmask" TCP mask ("fragment"): reshapes the bytes of the raw stream under the security layer.
class StreamMask
{
public:
    virtual ~StreamMask() = default;
    virtual StreamPtr wrap(StreamPtr raw) = 0;
};

// What transports, securities and masks are built with.
struct TransportEnv
{
    Logger& log;
    TaskGroup& tasks;
};

}  // namespace tovra::engine
