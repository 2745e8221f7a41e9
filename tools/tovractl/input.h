#pragma once

// Reading the text a command works on: a file, or standard input for "-".

#include <optional>
#include <string>

namespace tovra::ctl {

// The whole content; on failure prints a Russian line naming the file and the cause on stderr and
// gives none.
std::optional<std::string> readInput(const std::string& path);

}  // namespace tovra::ctl
