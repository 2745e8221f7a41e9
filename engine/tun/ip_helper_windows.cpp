#include "engine/tun/ip_helper_windows.h"

#include <cstring>

namespace tovra::engine::netstack {

std::wstring wide(const std::string& s)
{
    std::wstring w(std::size_t(::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0)),
                   L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), int(w.size()));
    return w;
}

namespace {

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

}  // namespace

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
                                 "\" address=" + server.toAsio().to_string() +
                                 " index=" + std::to_string(++index) + " validate=no";
        std::wstring command = wide(line);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                              nullptr, &si, &pi)) {
            return ::GetLastError();
        }
        ::WaitForSingleObject(pi.hProcess, 10000);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }
    return NO_ERROR;
}

}  // namespace tovra::engine::netstack
