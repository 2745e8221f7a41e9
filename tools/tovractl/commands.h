#pragma once

// The commands of tovractl. Each takes the arguments after its name and returns the exit status.

#include <string>
#include <vector>

namespace tovra::ctl {

using Args = std::vector<std::string>;

int parseCommand(const Args& args);
int bodyCommand(const Args& args);
int scrubCommand(const Args& args);

}  // namespace tovra::ctl
