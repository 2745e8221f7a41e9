#include "shell/platform.h"

#include <cstdio>

#include <windows.h>

#include <dwmapi.h>
#include <objbase.h>

namespace tovra::shell {

namespace {

// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers do not name it.
constexpr DWORD kImmersiveDarkMode = 20;

} // namespace

void attachConsole()
{
    if (::AttachConsole(ATTACH_PARENT_PROCESS) || !::IsDebuggerPresent() || !::AllocConsole())
        return;
    FILE* stream = nullptr;
    ::freopen_s(&stream, "CONOUT$", "w", stdout);
    ::freopen_s(&stream, "CONOUT$", "w", stderr);
}

ComApartment::ComApartment() : _initialised(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}

ComApartment::~ComApartment()
{
    if (_initialised)
        ::CoUninitialize();
}

void applyTitleBarTheme(std::uintptr_t nativeWindow)
{
    DWORD light = 1;
    DWORD size = sizeof light;
    if (::RegGetValueW(HKEY_CURRENT_USER,
                       L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                       L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
        return;
    const BOOL dark = light == 0 ? TRUE : FALSE;
    ::DwmSetWindowAttribute(reinterpret_cast<HWND>(nativeWindow), kImmersiveDarkMode, &dark, sizeof dark);
}

} // namespace tovra::shell
