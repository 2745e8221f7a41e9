// tovractl: command-line view of the app's logic, one command per file.
#include <cstdio>
#include <cstring>

#include "tools/tovractl/commands.h"
#include "tools/tovractl/config_commands.h"

namespace {

struct Command
{
    const char* name;
    const char* usage;
    int (*run)(const tovra::ctl::Args&);
};

const Command kCommands[] = {
    {"parse", "parse <link>          the server of a share link, as JSON", tovra::ctl::parseCommand},
    {"body", "body <file|->         the servers of a subscription body, as a JSON list",
     tovra::ctl::bodyCommand},
    {"config", "config <link> [--split F] [--routing F] [--advanced F]  the tunnel configuration",
     tovra::ctl::configCommand},
    {"probe-config", "probe-config <link> [--ip ADDR]  the probe configuration",
     tovra::ctl::probeConfigCommand},
    {"scrub", "scrub <file|->        the text as a problem report sends it", tovra::ctl::scrubCommand},
};

int usage()
{
    std::fprintf(stderr, "usage: tovractl <command> ...\n");
    for (const Command& command : kCommands)
        std::fprintf(stderr, "  %s\n", command.usage);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    for (const Command& command : kCommands) {
        if (std::strcmp(argv[1], command.name) == 0)
            return command.run(tovra::ctl::Args(argv + 2, argv + argc));
    }
    std::fprintf(stderr, "tovractl: unknown command %s\n", argv[1]);
    return usage();
}
