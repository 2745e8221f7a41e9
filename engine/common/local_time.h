#pragma once

#include <ctime>

namespace tovra::engine {

// The calendar time of `when` in the machine's time zone (thread-safe; the C library's name for it
// differs between systems).
std::tm localTime(std::time_t when);

}  // namespace tovra::engine
