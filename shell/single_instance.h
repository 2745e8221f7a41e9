#pragma once

#include <functional>
#include <memory>
#include <string>

// No Qt here, so the Windows side compiles without it.
namespace tovra::shell {

// The name of the one-copy-per-desktop guard: a named mutex on Windows, a local socket elsewhere.
inline constexpr char kInstanceName[] = "Local\\TovraVPN.single";

// Held by the running copy for its whole life. A later copy only asks it to show its window.
class SingleInstance
{
public:
    // What the running copy hears from the desktop. On Windows all three arrive at the hidden window
    // that a later copy looks for; elsewhere only showRequest is used.
    struct Notifications
    {
        std::function<void()> showRequest{};     // a later copy was started
        std::function<void()> taskbarCreated{};  // the Windows shell restarted and lost the tray icons
        std::function<void()> themeChanged{};    // the user switched between light and dark
    };

    // Takes the guard. When another copy holds it, asks that copy to show its window and gives
    // none; the caller then exits with code 0 (also when the other copy could not be reached).
    static std::unique_ptr<SingleInstance> acquire();

    virtual ~SingleInstance() = default;
    // Starts delivering notifications; called once the event loop and the window exist.
    virtual void listen(Notifications notifications) = 0;
};

}  // namespace tovra::shell
