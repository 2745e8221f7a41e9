#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// What the shell needs of the desktop beyond Qt. Windows does the work; elsewhere these do nothing.
// No Qt here, so the Windows side compiles without it.
namespace tovra::shell {

// Attaches to the parent's console, or opens one when a debugger is attached, so that logs show.
void attachConsole();

// COM for this thread (apartment-threaded) for the program's life.
class ComApartment
{
public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    bool _initialised = false;
};

// The system's requests to end the program, handed to onQuit in the event loop of the thread that made
// this: SIGTERM (logout, kill) and SIGINT (Ctrl-C) on Linux, Ctrl+C and Ctrl+Break in the console that
// attachConsole() joined on Windows. Without this they would end the program on the spot. The default
// handling comes back when the object goes.
class QuitRequests
{
public:
    explicit QuitRequests(std::function<void()> onQuit);
    ~QuitRequests();
    QuitRequests(const QuitRequests&) = delete;
    QuitRequests& operator=(const QuitRequests&) = delete;

private:
    struct Listener;
    std::unique_ptr<Listener> _listener;
};

// A dark or light title bar after the user's app theme; the system default when it cannot be read.
void applyTitleBarTheme(std::uintptr_t nativeWindow);

}  // namespace tovra::shell
