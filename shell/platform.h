#pragma once

#include <cstdint>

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

// A dark or light title bar after the user's app theme; the system default when it cannot be read.
void applyTitleBarTheme(std::uintptr_t nativeWindow);

} // namespace tovra::shell
