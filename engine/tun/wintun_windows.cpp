#include "engine/tun/wintun_windows.h"

namespace tovra::engine::netstack {

namespace {

template <class Fn>
bool load(HMODULE module, const char* name, Fn& fn)
{
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    return fn != nullptr;
}

}  // namespace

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

}  // namespace tovra::engine::netstack
