#pragma once

// Which program owns a local socket: the router's "process" rules match on its image name.

#include <optional>
#include <string>
#include <string_view>

#include "engine/tun/ip_packet.h"

namespace tovra::engine::netstack {

// The image name (file name of the executable, e.g. "curl" or "chrome.exe") of the process that owns
// the socket bound to `local`, or none when it cannot be found (gone already, or not ours to see).
std::optional<std::string> findProcessName(Transport transport, const IpEndpoint& local);

// The socket inode for `local` in the text of /proc/net/tcp, tcp6, udp or udp6 (Linux's format: hex
// addresses in host byte order per 32-bit word, hex ports). A socket bound to the wildcard address
// matches any local address of its port.
std::optional<unsigned long> socketInodeIn(std::string_view procNetText, const IpEndpoint& local);

}  // namespace tovra::engine::netstack
