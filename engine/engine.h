#pragma once

// The engine's public face: what vpnhost (and tests) may use. Everything else under engine/ is inside.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/common/result.h"
#include "engine/common/task.h"
#include "engine/stream.h"

namespace tovra::engine {

class Config;    // a validated configuration
class Instance;  // inbounds, outbounds, DNS and routing built from one configuration

// Parses and validates engine JSON. Errors name the JSON path, e.g.
// `outbounds[0].streamSettings.network: unknown value "foo"`.
Result<std::shared_ptr<const Config>> loadConfig(std::string_view jsonText);

// Builds an instance on the engine's I/O loops (see ioLoop()).
Result<std::shared_ptr<Instance>> createInstance(std::shared_ptr<const Config> config);

// Starts every inbound and outbound (a TUN adapter when asked). Empty string on success.
std::string startInstance(Instance& instance);

// Cancels everything the instance owns and waits until it is released. Safe to call twice.
// Blocks: call it from the host's own threads, never from an I/O loop's thread.
void closeInstance(Instance& instance);

// Removes the system state a TUN adapter of ours leaves behind when its process ends without
// cleaning up (killed): the policy routing and the firewall table that would keep blocking the
// machine's traffic. Call it only while no instance of this process has an adapter up.
void removeLeftSystemState();

// Bytes sent and received through the instance's proxy outbounds (not "freedom" or "blackhole") since
// it was built.
struct TrafficTotals
{
    std::uint64_t up = 0;
    std::uint64_t down = 0;
};
TrafficTotals traffic(const Instance& instance);

// Dials host:port (host may be a name; the instance resolves it) through the instance, routed by its rules.
// Await it on one I/O loop (ioLoop().get_executor(), or a strand of one); the stream lives there.
Task<Result<StreamPtr>> dial(Instance& instance, std::string host, std::uint16_t port);

// Replaces the process's default name resolver (used for proxy server names and the "localhost" DNS
// server) by the engine's own DNS client, asking `servers` ("ip" or "ip:port") in order, each connect
// limited to `connectLimit`. With no servers: those of TOVRA_DNS (comma-separated) when set, else
// 1.1.1.1 then 8.8.8.8. Call it once at start-up, before any instance exists.
void replaceDefaultResolver(std::vector<std::string> servers = {},
                            std::chrono::milliseconds connectLimit = std::chrono::seconds(5));

// Major, minor, patch.
std::array<unsigned, 3> version();

// The engine's I/O loops: one single-threaded io_context per thread (as many as cores, 2 to 4),
// started on first use. ioLoop() hands them out in turn; a connection stays on the loop it was given
// from accept to close. ioContext() is the first loop, for the engine's own long-lived work (accept
// loops) and for callers outside. Never block on a loop's thread: nothing else runs there meanwhile.
asio::io_context& ioContext();
asio::io_context& ioLoop();

}  // namespace tovra::engine
