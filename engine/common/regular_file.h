#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

namespace tovra::engine {

// Empty when `path` is a regular file of at most `limit` bytes, else why it must not be opened: a FIFO,
// a device or a terminal would stall the caller or feed it without end.
std::string regularFileProblem(const std::filesystem::path& path,
                               std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max());

}  // namespace tovra::engine
