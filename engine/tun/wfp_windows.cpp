#include "engine/tun/wfp_windows.h"

#include <cstring>
#include <string>

#include "engine/common/big_endian.h"

namespace tovra::engine::netstack {

namespace {

// Layer and condition keys (their documented values; MinGW's headers do not carry them).
constexpr GUID kLayerConnectV4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kConditionAppId = {
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionLocalInterface = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionRemotePort = {
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kConditionRemoteAddress = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kConditionFlags = {
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr UINT32 kSessionDynamic = 0x00000001;  // FWPM_SESSION_FLAG_DYNAMIC
// Our own sublayer.
constexpr GUID kTovraSublayer = {
    0x7a6f7661, 0x5450, 0x4e00, {0x9d, 0x3e, 0x54, 0x6f, 0x76, 0x72, 0x61, 0x01}};

}  // namespace

DWORD WfpSession::open(const NET_LUID& tun, const TunSettings& s)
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

DWORD WfpSession::add(const GUID& layer, FWP_ACTION_TYPE action, UINT8 weight,
                      FWPM_FILTER_CONDITION0* conditions, UINT32 count)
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

DWORD WfpSession::blockPrefix(const GUID& layer, const IpPrefix& prefix)
{
    FWPM_FILTER_CONDITION0 c{kConditionRemoteAddress, FWP_MATCH_EQUAL, {}};
    FWP_V4_ADDR_AND_MASK v4{};
    FWP_V6_ADDR_AND_MASK v6{};
    if (prefix.address.version == 4) {
        v4.addr = readBigEndian<UINT32>(prefix.address.bytes.data());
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

}  // namespace tovra::engine::netstack
