#include "shell/single_instance.h"

#include <windows.h>

namespace tovra::shell {

namespace {

constexpr wchar_t kMutexName[] = L"Local\\TovraVPN.single";
// The hidden window a later copy looks for; a fixed class so that no other window can be taken for it.
constexpr wchar_t kWindowClass[] = L"TovraConnectShell";
constexpr wchar_t kWindowTitle[] = L"Tovra Connect";
constexpr UINT kShowRequest = WM_APP + 2;

// The running copy: the named mutex, owned from creation to exit, and a hidden top-level window.
// Top-level (not message-only) so that it also gets the desktop's broadcasts: "TaskbarCreated"
// and the theme changes.
class WindowsSingleInstance final : public SingleInstance
{
public:
    explicit WindowsSingleInstance(HANDLE mutex) : _mutex(mutex)
    {
        _taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &WindowsSingleInstance::windowProc;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kWindowClass;
        ::RegisterClassW(&windowClass);
        _window = ::CreateWindowExW(0, kWindowClass, kWindowTitle, WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                    nullptr, windowClass.hInstance, this);
    }

    ~WindowsSingleInstance() override
    {
        if (_window)
            ::DestroyWindow(_window);
        ::UnregisterClassW(kWindowClass, ::GetModuleHandleW(nullptr));
        ::ReleaseMutex(_mutex);
        ::CloseHandle(_mutex);
    }

    WindowsSingleInstance(const WindowsSingleInstance&) = delete;
    WindowsSingleInstance& operator=(const WindowsSingleInstance&) = delete;

    void listen(Notifications notifications) override { _notifications = std::move(notifications); }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowsSingleInstance*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self && self->handle(message, lParam))
            return 0;
        return ::DefWindowProcW(window, message, wParam, lParam);
    }

    bool handle(UINT message, LPARAM lParam)
    {
        const Notifications& n = _notifications;
        if (message == kShowRequest)
            return notify(n.showRequest);
        if (_taskbarCreated != 0 && message == _taskbarCreated)
            return notify(n.taskbarCreated);
        if (message == WM_DWMCOLORIZATIONCOLORCHANGED)
            return notify(n.themeChanged);
        if (message == WM_SETTINGCHANGE && lParam != 0 &&
            ::lstrcmpW(reinterpret_cast<const wchar_t*>(lParam), L"ImmersiveColorSet") == 0)
            return notify(n.themeChanged);
        return false;
    }

    static bool notify(const std::function<void()>& callback)
    {
        if (callback)
            callback();
        return true;
    }

    HANDLE _mutex;
    HWND _window = nullptr;
    UINT _taskbarCreated = 0;
    Notifications _notifications;
};

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::acquire()
{
    HANDLE mutex = ::CreateMutexW(nullptr, TRUE, kMutexName);
    if (mutex && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mutex);
        // A copy that is still starting or already closing has no window yet: exit all the same.
        if (HWND running = ::FindWindowW(kWindowClass, kWindowTitle)) {
            // We are the program the user just started, so we may let the running copy come forward.
            ::AllowSetForegroundWindow(ASFW_ANY);
            ::PostMessageW(running, kShowRequest, 0, 0);
        }
        return nullptr;
    }
    return std::make_unique<WindowsSingleInstance>(mutex);
}

}  // namespace tovra::shell
