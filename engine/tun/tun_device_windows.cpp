// The adapter on Windows: a Wintun adapter and session, its addresses and routes through the IP Helper
// API, leak blocking as a WFP session; each in a file of its own.

#include "engine/tun/tun_device.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "engine/tun/ip_helper_windows.h"
#include "engine/tun/wfp_windows.h"
#include "engine/tun/wintun_windows.h"

namespace tovra::engine::netstack {

namespace {

constexpr DWORD kRingCapacity = 0x800000;  // 8 MiB, a power of two as the driver wants

std::string fail(const std::string& what, DWORD code)
{
    return "tun: " + what + " failed (error " + std::to_string(code) + ")";
}

// The engine's own sockets leave through the interface that had the default route before ours.
std::atomic<ULONG> g_ownInterface4{0};
std::atomic<ULONG> g_ownInterface6{0};

class WindowsTunDevice final : public TunDevice
{
public:
    WindowsTunDevice(const Wintun& api, AdapterHandle adapter) : _api(api), _adapter(adapter)
    {
        _stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~WindowsTunDevice() override
    {
        close();
        ::CloseHandle(_stop);
    }

    void close() override
    {
        stop();
        std::unique_lock lock(_sessionMutex);
        if (!_adapter) {
            return;
        }
        _wfp.reset();
        g_ownInterface4 = 0;
        g_ownInterface6 = 0;
        if (_session) {
            _api.endSession(_session);
            _session = nullptr;
        }
        _api.closeAdapter(_adapter);  // its addresses and routes go with it
        _adapter = nullptr;
    }

    std::string start(const TunSettings& s)
    {
        NET_LUID luid;
        _api.getAdapterLuid(_adapter, &luid);
        if (const DWORD rc = addAddress(luid, s.gateway4);
            rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) {
            return fail("adding " + s.gateway4.toString(), rc);
        }
        // IPv6 may be off on this machine or on the adapter.
        const DWORD rc6 = addAddress(luid, s.gateway6);
        const bool ipv6 = rc6 == NO_ERROR || rc6 == ERROR_OBJECT_ALREADY_EXISTS;
        if (const DWORD rc = setMtu(luid, AF_INET, s.mtu); rc != NO_ERROR) {
            return fail("setting the MTU", rc);
        }
        if (ipv6) {
            setMtu(luid, AF_INET6, s.mtu);
        }
        if (!s.routes.empty()) {
            g_ownInterface4 = bestInterface(AF_INET);
            g_ownInterface6 = bestInterface(AF_INET6);
            for (const auto& r : carriedRoutes(s, ipv6)) {
                if (const DWORD rc = addRoute(luid, r); rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) {
                    return fail("adding the route " + r.toString(), rc);
                }
            }
        }
        if (const DWORD rc = setDnsServers(s.name, s.dns); rc != NO_ERROR) {
            return fail("setting DNS servers", rc);
        }
        if (s.blockDnsLeak || s.blockMisconfiguredLeak) {
            _wfp = std::make_unique<WfpSession>();
            if (const DWORD rc = _wfp->open(luid, s); rc != NO_ERROR) {
                return fail("adding WFP filters", rc);
            }
        }
        _session = _api.startSession(_adapter, kRingCapacity);
        if (!_session) {
            return fail("starting the Wintun session", ::GetLastError());
        }
        _readEvent = _api.getReadWaitEvent(_session);
        return {};
    }

    std::size_t read(std::span<std::uint8_t> buffer) override
    {
        for (;;) {
            if (::WaitForSingleObject(_stop, 0) == WAIT_OBJECT_0) {
                return 0;
            }
            DWORD size = 0;
            if (BYTE* packet = _api.receivePacket(_session, &size)) {
                const std::size_t n = std::min<std::size_t>(size, buffer.size());
                std::memcpy(buffer.data(), packet, n);
                _api.releaseReceivePacket(_session, packet);
                return n;
            }
            if (::GetLastError() != ERROR_NO_MORE_ITEMS) {
                return 0;
            }
            const HANDLE events[2] = {_readEvent, _stop};
            ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
        }
    }

    void write(std::span<const std::uint8_t> packet) override
    {
        std::shared_lock lock(_sessionMutex);
        if (!_session) {
            return;
        }
        // Full ring: the packet is dropped, as on any link.
        if (BYTE* out = _api.allocateSendPacket(_session, DWORD(packet.size()))) {
            std::memcpy(out, packet.data(), packet.size());
            _api.sendPacket(_session, out);
        }
    }

    void stop() override { ::SetEvent(_stop); }

private:
    const Wintun& _api;
    std::shared_mutex _sessionMutex;
    AdapterHandle _adapter;
    SessionHandle _session = nullptr;
    HANDLE _readEvent = nullptr;
    HANDLE _stop = nullptr;
    std::unique_ptr<WfpSession> _wfp;
};

}  // namespace

TunOpenResult openTunDevice(const TunSettings& settings)
{
    const Wintun* api = wintun();
    if (!api) {
        return {nullptr, "tun: wintun.dll not found beside the program or incomplete"};
    }
    const std::wstring name = wide(settings.name);
    const std::wstring type = wide(settings.desc.empty() ? settings.name : settings.desc);
    // An adapter of the same name left by a crashed run is taken over: creating it again reuses it.
    AdapterHandle adapter = api->createAdapter(name.c_str(), type.c_str(), nullptr);
    if (!adapter) {
        return {nullptr, fail("creating adapter \"" + settings.name + "\"", ::GetLastError())};
    }
    auto device = std::make_unique<WindowsTunDevice>(*api, adapter);
    if (std::string error = device->start(settings); !error.empty()) {
        return {nullptr, std::move(error)};
    }
    return {std::move(device), {}};
}

// The adapter, with its addresses and routes, and the dynamic WFP session go with the process that
// made them: nothing is left.
void removeLeftSystemState() {}

void markOwnSocket(std::uintptr_t nativeHandle)
{
    const SOCKET s = SOCKET(nativeHandle);
    // IPv4 wants the index in network byte order, IPv6 in host order.
    if (const ULONG index4 = g_ownInterface4.load()) {
        const DWORD value = htonl(index4);
        ::setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&value), sizeof value);
    }
    if (const ULONG index6 = g_ownInterface6.load()) {
        const DWORD value = index6;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&value), sizeof value);
    }
}

}  // namespace tovra::engine::netstack
