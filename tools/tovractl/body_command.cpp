// tovractl body <file|->: the servers of a subscription body, read from a file or standard input.
#include <cstdio>

#include "app/links/links.h"
#include "tools/tovractl/commands.h"
#include "tools/tovractl/input.h"
#include "tools/tovractl/server_json.h"

namespace tovra::ctl {

int bodyCommand(const Args& args)
{
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: tovractl body <file|->\n");
        return 2;
    }
    const auto body = readInput(args[0]);
    if (!body)
        return 1;
    try {
        Json list = Json::array();
        for (const ServerPtr& server : parseSubscriptionBody(QString::fromStdString(*body)))
            list.push_back(serverJson(*server));
        std::printf("%s\n", list.dump(2).c_str());
    } catch (const JsonFormatError& error) {
        std::fprintf(stderr, "tovractl: %s\n", error.what());
        return 1;
    }
    return 0;
}

}  // namespace tovra::ctl
