#pragma once

// The engine-configuration commands of tovractl; `args` are the words after the command name.

#include <string>
#include <vector>

namespace tovra::ctl {

using Args = std::vector<std::string>;

int configCommand(const Args& args);       // tovractl config <link> [--split|--routing|--advanced FILE]
int probeConfigCommand(const Args& args);  // tovractl probe-config <link> [--ip ADDR] [--advanced FILE]

}  // namespace tovra::ctl
