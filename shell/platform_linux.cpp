#include "shell/platform.h"

// The desktop draws title bars itself and there is no console or COM to set up.
namespace tovra::shell {

void attachConsole() {}

ComApartment::ComApartment() = default;

ComApartment::~ComApartment() = default;

void applyTitleBarTheme(std::uintptr_t) {}

} // namespace tovra::shell
