#pragma once

// The adapter's addresses, MTU, routes and DNS servers through the IP Helper API.

#include <string>
#include <vector>

#include <winsock2.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "engine/tun/tun_settings.h"

namespace tovra::engine::netstack {

// UTF-8 to the UTF-16 of the Windows API.
std::wstring wide(const std::string& utf8);

DWORD addAddress(const NET_LUID& luid, const IpPrefix& prefix);
DWORD setMtu(const NET_LUID& luid, ADDRESS_FAMILY family, int mtu);
// On link, metric 0.
DWORD addRoute(const NET_LUID& luid, const IpPrefix& prefix);
// The index of the interface that holds the default route of `family` now (0 when none).
ULONG bestInterface(int family);
// Replaces the adapter's DNS servers.
DWORD setDnsServers(const std::string& adapter, const std::vector<IpAddress>& servers);

}  // namespace tovra::engine::netstack
