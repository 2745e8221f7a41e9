#pragma once

// Leak blocking as WFP filters in a sublayer of our own inside a dynamic session, so that the filters
// vanish with the process even when it crashes.

#include <winsock2.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fwpmu.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "engine/tun/tun_settings.h"

namespace tovra::engine::netstack {

class WfpSession
{
public:
    ~WfpSession()
    {
        if (_engine) {
            ::FwpmEngineClose0(_engine);  // dynamic: every filter of the session goes with it
        }
    }

    // Permits the engine itself, the adapter and loopback; blocks DNS elsewhere and the routed
    // prefixes outside the adapter, as the settings ask.
    DWORD open(const NET_LUID& tun, const TunSettings& s);

private:
    DWORD add(const GUID& layer, FWP_ACTION_TYPE action, UINT8 weight, FWPM_FILTER_CONDITION0* conditions,
              UINT32 count);
    DWORD blockPrefix(const GUID& layer, const IpPrefix& prefix);

    HANDLE _engine = nullptr;
};

}  // namespace tovra::engine::netstack
