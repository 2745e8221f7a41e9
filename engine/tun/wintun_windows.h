#pragma once

// The Wintun driver's API, loaded at run time from wintun.dll beside the program (we declare the few
// calls we make).

#include <winsock2.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

namespace tovra::engine::netstack {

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

// The loaded API, or none when wintun.dll is missing or lacks a call we make.
const Wintun* wintun();

}  // namespace tovra::engine::netstack
