#pragma once

// The commands of tovractl. Each takes the arguments after its name and returns the exit status.

#include <string>
#include <vector>

namespace tovra::ctl {

using Args = std::vector<std::string>;

int parseCommand(const Args& args);
int bodyCommand(const Args& args);
int configCommand(const Args& args);       // config <link> [--split|--routing|--advanced FILE]
int probeConfigCommand(const Args& args);  // probe-config <link> [--ip ADDR] [--advanced FILE]

} // namespace tovra::ctl
