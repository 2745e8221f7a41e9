// Which program owns a socket, from the IP Helper's connection tables (owner PID) and the PID's image.

#include "engine/tun/process_lookup.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

namespace tovra::engine::netstack {

namespace {

template <class Table>
std::vector<std::uint8_t> fetch(DWORD (*get)(PVOID, PDWORD, BOOL, ULONG, Table, ULONG), ULONG family,
                                Table kind)
{
    std::vector<std::uint8_t> buffer(1 << 16);
    for (int tries = 0; tries < 4; ++tries) {
        DWORD size = DWORD(buffer.size());
        const DWORD rc = get(buffer.data(), &size, FALSE, family, kind, 0);
        if (rc == NO_ERROR) {
            return buffer;
        }
        if (rc != ERROR_INSUFFICIENT_BUFFER) {
            break;
        }
        buffer.resize(size + 4096);
    }
    return {};
}

DWORD win32Tcp(PVOID t, PDWORD s, BOOL o, ULONG f, TCP_TABLE_CLASS c, ULONG r)
{
    return ::GetExtendedTcpTable(t, s, o, f, c, r);
}
DWORD win32Udp(PVOID t, PDWORD s, BOOL o, ULONG f, UDP_TABLE_CLASS c, ULONG r)
{
    return ::GetExtendedUdpTable(t, s, o, f, c, r);
}

std::optional<DWORD> ownerPid(Transport transport, const IpEndpoint& local)
{
    const USHORT port = htons(local.port);
    const bool v4 = local.address.version == 4;
    auto matches = [&](const void* address, DWORD rowPort) {
        return USHORT(rowPort) == port && std::memcmp(address, local.address.bytes.data(), v4 ? 4 : 16) == 0;
    };
    if (transport == Transport::Tcp) {
        const auto buf = fetch(&win32Tcp, v4 ? AF_INET : AF_INET6, TCP_TABLE_OWNER_PID_ALL);
        if (buf.empty()) {
            return std::nullopt;
        }
        if (v4) {
            const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
            for (DWORD i = 0; i < t->dwNumEntries; ++i) {
                if (matches(&t->table[i].dwLocalAddr, t->table[i].dwLocalPort)) {
                    return t->table[i].dwOwningPid;
                }
            }
        } else {
            const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
            for (DWORD i = 0; i < t->dwNumEntries; ++i) {
                if (matches(t->table[i].ucLocalAddr, t->table[i].dwLocalPort)) {
                    return t->table[i].dwOwningPid;
                }
            }
        }
        return std::nullopt;
    }
    // UDP sockets are mostly bound to the wildcard address: the port decides.
    const auto buf = fetch(&win32Udp, v4 ? AF_INET : AF_INET6, UDP_TABLE_OWNER_PID);
    if (buf.empty()) {
        return std::nullopt;
    }
    if (v4) {
        const auto* t = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            if (USHORT(t->table[i].dwLocalPort) == port) {
                return t->table[i].dwOwningPid;
            }
        }
    } else {
        const auto* t = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            if (USHORT(t->table[i].dwLocalPort) == port) {
                return t->table[i].dwOwningPid;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> findProcessName(Transport transport, const IpEndpoint& local)
{
    const auto pid = ownerPid(transport, local);
    if (!pid) {
        return std::nullopt;
    }
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
    if (!process) {
        return std::nullopt;
    }
    wchar_t path[MAX_PATH];
    DWORD size = MAX_PATH;
    const BOOL ok = ::QueryFullProcessImageNameW(process, 0, path, &size);
    ::CloseHandle(process);
    if (!ok) {
        return std::nullopt;
    }
    std::wstring full(path, size);
    const std::wstring file = full.substr(full.find_last_of(L"\\/") + 1);
    std::string name(std::size_t(::WideCharToMultiByte(CP_UTF8, 0, file.data(), int(file.size()), nullptr, 0,
                                                       nullptr, nullptr)),
                     '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, file.data(), int(file.size()), name.data(), int(name.size()), nullptr,
                          nullptr);
    return name;
}

}  // namespace tovra::engine::netstack
