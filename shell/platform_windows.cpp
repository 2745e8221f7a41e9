#include "shell/platform.h"

#include <atomic>
#include <cstdio>

#include <windows.h>

#include <dwmapi.h>
#include <objbase.h>

namespace tovra::shell {

namespace {

// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers do not name it.
constexpr DWORD kImmersiveDarkMode = 20;

constexpr wchar_t kQuitWindowClass[] = L"TovraConnectQuit";
constexpr UINT kQuitRequest = WM_APP + 1;

// The listener's window, for the console's handler.
std::atomic<HWND> quitWindow{nullptr};

// Runs on a thread of its own, so it only posts to the listener's window.
BOOL WINAPI onConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    return ::PostMessageW(quitWindow.load(), kQuitRequest, 0, 0);
}

}  // namespace

void attachConsole()
{
    if (::AttachConsole(ATTACH_PARENT_PROCESS) || !::IsDebuggerPresent() || !::AllocConsole())
        return;
    FILE* stream = nullptr;
    ::freopen_s(&stream, "CONOUT$", "w", stdout);
    ::freopen_s(&stream, "CONOUT$", "w", stderr);
}

// A message-only window of the thread that runs the event loop, which dispatches its messages.
struct QuitRequests::Listener
{
    explicit Listener(std::function<void()> quit) : onQuit(std::move(quit))
    {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &Listener::windowProc;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kQuitWindowClass;
        ::RegisterClassW(&windowClass);
        window = ::CreateWindowExW(0, kQuitWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   windowClass.hInstance, nullptr);
        if (!window)
            return;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        quitWindow = window;
        ::SetConsoleCtrlHandler(&onConsoleControl, TRUE);
    }

    ~Listener()
    {
        if (!window)
            return;
        ::SetConsoleCtrlHandler(&onConsoleControl, FALSE);
        quitWindow = nullptr;
        ::DestroyWindow(window);
        ::UnregisterClassW(kQuitWindowClass, ::GetModuleHandleW(nullptr));
    }

    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message != kQuitRequest)
            return ::DefWindowProcW(window, message, wParam, lParam);
        if (auto* self = reinterpret_cast<Listener*>(::GetWindowLongPtrW(window, GWLP_USERDATA)))
            self->onQuit();
        return 0;
    }

    std::function<void()> onQuit;
    HWND window = nullptr;
};

QuitRequests::QuitRequests(std::function<void()> onQuit)
    : _listener(std::make_unique<Listener>(std::move(onQuit)))
{
}

QuitRequests::~QuitRequests() = default;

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

}  // namespace tovra::shell
