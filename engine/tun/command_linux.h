#pragma once

// Runs a system program with an argument list (never through a shell) and waits for it.

#include <string>
#include <string_view>

#include "engine/tun/system_commands.h"

namespace tovra::engine::netstack {

struct CommandResult
{
    int status = -1;     // exit status, -1 when it could not run or was killed
    std::string output;  // standard output and error together
};

CommandResult runCommand(const Argv& argv, std::string_view input = {});

}  // namespace tovra::engine::netstack
