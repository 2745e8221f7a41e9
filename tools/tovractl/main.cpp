// tovractl: command-line view of the app's logic. Commands are added as the logic lands.
#include <cstdio>
#include <cstring>

#include "config_commands.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tovractl <command> ...\n");
        return 2;
    }
    const tovra::ctl::Args args(argv + 2, argv + argc);
    if (std::strcmp(argv[1], "config") == 0)
        return tovra::ctl::configCommand(args);
    if (std::strcmp(argv[1], "probe-config") == 0)
        return tovra::ctl::probeConfigCommand(args);
    std::fprintf(stderr, "tovractl: unknown command\n");
    return 2;
}
