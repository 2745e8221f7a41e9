// The adapter on Windows: the Wintun driver's API, loaded at run time from wintun.dll beside the program
// (we declare the few calls we make), addresses and routes through the IP Helper API, and leak blocking
// as WFP filters in a sublayer of our own inside a dynamic session, so that the filters vanish with the
// process even when it crashes.

#include "engine/netstack/tun_device.h"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <fwpmu.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <cstring>
#include <vector>

namespace tovra::engine::netstack {

namespace {

// --- Wintun ---------------------------------------------------------------------------------------
using AdapterHandle = void*;
using SessionHandle = void*;
using CreateAdapterFn = AdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requested);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle);
using GetAdapterLuidFn = void(WINAPI*)(AdapterHandle, NET_LUID*);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle, DWORD capacity);
using EndSessionFn = void(WINAPI*)(SessionHandle);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle);
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle, DWORD* size);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle, const BYTE*);
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle, DWORD size);
using SendPacketFn = void(WINAPI*)(SessionHandle, const BYTE*);

constexpr DWORD kRingCapacity = 0x800000;  // 8 MiB, a power of two as the driver wants

struct Wintun
{
    HMODULE module = nullptr;
    CreateAdapterFn createAdapter = nullptr;
    CloseAdapterFn closeAdapter = nullptr;
    GetAdapterLuidFn getAdapterLuid = nullptr;
    StartSessionFn startSession = nullptr;
    EndSessionFn endSession = nullptr;
    GetReadWaitEventFn getReadWaitEvent = nullptr;
    ReceivePacketFn receivePacket = nullptr;
    ReleaseReceivePacketFn releaseReceivePacket = nullptr;
    AllocateSendPacketFn allocateSendPacket = nullptr;
    SendPacketFn sendPacket = nullptr;
};

template <class Fn>
bool load(HMODULE module, const char* name, Fn& fn)
{
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    return fn != nullptr;
}

const Wintun* wintun()
{
    static const Wintun api = [] {
        Wintun w;
        w.module = ::LoadLibraryExW(L"wintun.dll", nullptr,
                                    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!w.module) {
            return w;
        }
        const bool ok = load(w.module, "WintunCreateAdapter", w.createAdapter) &&
                        load(w.module, "WintunCloseAdapter", w.closeAdapter) &&
                        load(w.module, "WintunGetAdapterLUID", w.getAdapterLuid) &&
                        load(w.module, "WintunStartSession", w.startSession) &&
                        load(w.module, "WintunEndSession", w.endSession) &&
                        load(w.module, "WintunGetReadWaitEvent", w.getReadWaitEvent) &&
                        load(w.module, "WintunReceivePacket", w.receivePacket) &&
                        load(w.module, "WintunReleaseReceivePacket", w.releaseReceivePacket) &&
                        load(w.module, "WintunAllocateSendPacket", w.allocateSendPacket) &&
                        load(w.module, "WintunSendPacket", w.sendPacket);
        if (!ok) {
            w.createAdapter = nullptr;
        }
        return w;
    }();
    return api.createAdapter ? &api : nullptr;
}

std::wstring wide(const std::string& s)
{
    std::wstring w(std::size_t(::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), int(w.size()));
    return w;
}

std::string fail(const std::string& what, DWORD code)
{
    return "tun: " + what + " failed (error " + std::to_string(code) + ")";
}

// --- addresses and routes -------------------------------------------------------------------------
void toSockaddr(const IpAddress& a, SOCKADDR_INET& out)
{
    std::memset(&out, 0, sizeof out);
    if (a.version == 4) {
        out.Ipv4.sin_family = AF_INET;
        std::memcpy(&out.Ipv4.sin_addr, a.bytes.data(), 4);
    } else {
        out.Ipv6.sin6_family = AF_INET6;
        std::memcpy(&out.Ipv6.sin6_addr, a.bytes.data(), 16);
    }
}

DWORD addAddress(const NET_LUID& luid, const IpPrefix& prefix)
{
    MIB_UNICASTIPADDRESS_ROW row;
    ::InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid = luid;
    toSockaddr(prefix.address, row.Address);
    row.OnLinkPrefixLength = UINT8(prefix.length);
    row.DadState = IpDadStatePreferred;
    return ::CreateUnicastIpAddressEntry(&row);
}

DWORD setMtu(const NET_LUID& luid, ADDRESS_FAMILY family, int mtu)
{
    MIB_IPINTERFACE_ROW row;
    ::InitializeIpInterfaceEntry(&row);
    row.InterfaceLuid = luid;
    row.Family = family;
    if (const DWORD rc = ::GetIpInterfaceEntry(&row); rc != NO_ERROR) {
        return rc;
    }
    row.NlMtu = ULONG(mtu);
    row.SitePrefixLength = 0;  // must be zero for IPv4 when writing
    return ::SetIpInterfaceEntry(&row);
}

DWORD addRoute(const NET_LUID& luid, const IpPrefix& prefix)
{
    MIB_IPFORWARD_ROW2 row;
    ::InitializeIpForwardEntry(&row);
    row.InterfaceLuid = luid;
    toSockaddr(prefix.address, row.DestinationPrefix.Prefix);
    row.DestinationPrefix.PrefixLength = UINT8(prefix.length);
    toSockaddr(IpAddress{prefix.address.version, {}}, row.NextHop);  // on link
    row.Metric = 0;
    return ::CreateIpForwardEntry2(&row);
}

// The engine's own sockets leave through the interface that had the default route before ours.
std::atomic<ULONG> g_ownInterface4{0};
std::atomic<ULONG> g_ownInterface6{0};

ULONG bestInterface(int family)
{
    SOCKADDR_INET any{};
    any.si_family = ADDRESS_FAMILY(family);
    DWORD index = 0;
    return ::GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&any), &index) == NO_ERROR ? index : 0;
}

// The adapter's DNS servers, through netsh (the IP Helper call for it is newer than Windows 10 1809).
// The adapter name was checked to be plain letters, digits, "-", "_" and "."; addresses are parsed.
DWORD setDnsServers(const std::string& adapter, const std::vector<IpAddress>& servers)
{
    int index = 0;
    for (const auto& server : servers) {
        const std::string family = server.version == 4 ? "ipv4" : "ipv6";
        const std::string line = "netsh.exe interface " + family + " add dnsservers name=\"" + adapter +
                                 "\" address=" + server.toAsio().to_string() + " index=" + std::to_string(++index) +
                                 " validate=no";
        std::wstring command = wide(line);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                              &si, &pi)) {
            return ::GetLastError();
        }
        ::WaitForSingleObject(pi.hProcess, 10000);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }
    return NO_ERROR;
}

// --- WFP ------------------------------------------------------------------------------------------
// Layer and condition keys (their documented values; MinGW's headers do not carry them).
constexpr GUID kLayerConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kConditionAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionLocalInterface = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kConditionRemoteAddress = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kConditionFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr UINT32 kSessionDynamic = 0x00000001;  // FWPM_SESSION_FLAG_DYNAMIC
// Our own sublayer.
constexpr GUID kTovraSublayer = {0x7a6f7661, 0x5450, 0x4e00, {0x9d, 0x3e, 0x54, 0x6f, 0x76, 0x72, 0x61, 0x01}};

class WfpSession
{
public:
    ~WfpSession()
    {
        if (_engine) {
            ::FwpmEngineClose0(_engine);  // dynamic: every filter of the session goes with it
        }
    }

    DWORD open(const NET_LUID& tun, const TunSettings& s)
    {
        FWPM_SESSION0 session{};
        session.flags = kSessionDynamic;
        if (const DWORD rc = ::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &_engine); rc) {
            return rc;
        }
        ::FwpmTransactionBegin0(_engine, 0);
        FWPM_SUBLAYER0 sublayer{};
        sublayer.subLayerKey = kTovraSublayer;
        std::wstring name = L"Tovra leak protection";
        sublayer.displayData.name = name.data();
        sublayer.weight = 0xffff;
        if (const DWORD rc = ::FwpmSubLayerAdd0(_engine, &sublayer, nullptr); rc) {
            ::FwpmTransactionAbort0(_engine);
            return rc;
        }
        wchar_t path[MAX_PATH];
        ::GetModuleFileNameW(nullptr, path, MAX_PATH);
        FWP_BYTE_BLOB* appId = nullptr;
        if (const DWORD rc = ::FwpmGetAppIdFromFileName0(path, &appId); rc) {
            ::FwpmTransactionAbort0(_engine);
            return rc;
        }
        UINT64 luid = tun.Value;
        DWORD rc = NO_ERROR;
        for (const GUID& layer : {kLayerConnectV4, kLayerConnectV6}) {
            // Permits outweigh blocks inside the sublayer: our own traffic, the adapter, loopback.
            FWPM_FILTER_CONDITION0 own{kConditionAppId, FWP_MATCH_EQUAL, {}};
            own.conditionValue.type = FWP_BYTE_BLOB_TYPE;
            own.conditionValue.byteBlob = appId;
            FWPM_FILTER_CONDITION0 adapter{kConditionLocalInterface, FWP_MATCH_EQUAL, {}};
            adapter.conditionValue.type = FWP_UINT64;
            adapter.conditionValue.uint64 = &luid;
            FWPM_FILTER_CONDITION0 loopback{kConditionFlags, FWP_MATCH_FLAGS_ALL_SET, {}};
            loopback.conditionValue.type = FWP_UINT32;
            loopback.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
            for (auto* c : {&own, &adapter, &loopback}) {
                rc = rc ? rc : add(layer, FWP_ACTION_PERMIT, 15, c, 1);
            }
            if (s.blockDnsLeak) {
                FWPM_FILTER_CONDITION0 dns{kConditionRemotePort, FWP_MATCH_EQUAL, {}};
                dns.conditionValue.type = FWP_UINT16;
                dns.conditionValue.uint16 = 53;
                rc = rc ? rc : add(layer, FWP_ACTION_BLOCK, 5, &dns, 1);
            }
            if (s.blockMisconfiguredLeak) {
                for (const auto& route : s.routes) {
                    if ((route.address.version == 4) != bool(IsEqualGUID(layer, kLayerConnectV4))) {
                        continue;
                    }
                    rc = rc ? rc : blockPrefix(layer, route);
                }
            }
        }
        ::FwpmFreeMemory0(reinterpret_cast<void**>(&appId));
        if (rc) {
            ::FwpmTransactionAbort0(_engine);
            return rc;
        }
        return ::FwpmTransactionCommit0(_engine);
    }

private:
    DWORD add(const GUID& layer, FWP_ACTION_TYPE action, UINT8 weight, FWPM_FILTER_CONDITION0* conditions,
              UINT32 count)
    {
        FWPM_FILTER0 filter{};
        std::wstring name = L"Tovra";
        filter.displayData.name = name.data();
        filter.layerKey = layer;
        filter.subLayerKey = kTovraSublayer;
        filter.action.type = action;
        filter.weight.type = FWP_UINT8;
        filter.weight.uint8 = weight;
        filter.numFilterConditions = count;
        filter.filterCondition = conditions;
        UINT64 id = 0;
        return ::FwpmFilterAdd0(_engine, &filter, nullptr, &id);
    }

    DWORD blockPrefix(const GUID& layer, const IpPrefix& prefix)
    {
        FWPM_FILTER_CONDITION0 c{kConditionRemoteAddress, FWP_MATCH_EQUAL, {}};
        FWP_V4_ADDR_AND_MASK v4{};
        FWP_V6_ADDR_AND_MASK v6{};
        if (prefix.address.version == 4) {
            const auto& b = prefix.address.bytes;
            v4.addr = (UINT32(b[0]) << 24) | (UINT32(b[1]) << 16) | (UINT32(b[2]) << 8) | b[3];
            v4.mask = prefix.length == 0 ? 0 : ~UINT32(0) << (32 - prefix.length);
            c.conditionValue.type = FWP_V4_ADDR_MASK;
            c.conditionValue.v4AddrMask = &v4;
        } else {
            std::memcpy(v6.addr, prefix.address.bytes.data(), 16);
            v6.prefixLength = UINT8(prefix.length);
            c.conditionValue.type = FWP_V6_ADDR_MASK;
            c.conditionValue.v6AddrMask = &v6;
        }
        return add(layer, FWP_ACTION_BLOCK, 5, &c, 1);
    }

    HANDLE _engine = nullptr;
};

// --- the device -----------------------------------------------------------------------------------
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
        if (const DWORD rc = addAddress(luid, s.gateway4); rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) {
            return fail("adding " + s.gateway4.toString(), rc);
        }
        addAddress(luid, s.gateway6);  // IPv6 may be off on this machine
        if (const DWORD rc = setMtu(luid, AF_INET, s.mtu); rc != NO_ERROR) {
            return fail("setting the MTU", rc);
        }
        setMtu(luid, AF_INET6, s.mtu);
        if (!s.routes.empty()) {
            g_ownInterface4 = bestInterface(AF_INET);
            g_ownInterface6 = bestInterface(AF_INET6);
            for (const auto& r : s.routes) {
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
