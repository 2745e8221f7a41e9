// tovractl parse <link>: the server a share link or "xray-json:" text gives.
#include <cstdio>

#include "app/links/links.h"
#include "tools/tovractl/commands.h"
#include "tools/tovractl/server_json.h"

namespace tovra::ctl {

int parseCommand(const Args& args)
{
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: tovractl parse <link>\n");
        return 2;
    }
    const auto server = Server::parse(QString::fromStdString(args[0]));
    if (!server) {
        std::fprintf(stderr, "tovractl: the text gives no server\n");
        return 1;
    }
    std::printf("%s\n", serverJson(*server).dump(2).c_str());
    return 0;
}

}  // namespace tovra::ctl
