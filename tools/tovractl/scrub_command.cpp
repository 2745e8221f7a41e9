// tovractl scrub <file|->: a text as it would leave the device in a problem report.
#include <cstdio>

#include <QString>

#include "app/model/report.h"
#include "tools/tovractl/commands.h"
#include "tools/tovractl/input.h"

namespace tovra::ctl {

int scrubCommand(const Args& args)
{
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: tovractl scrub <file|->\n");
        return 2;
    }
    const auto text = readInput(args[0]);
    if (!text)
        return 1;
    const QByteArray out = scrub(QString::fromUtf8(*text)).toUtf8();
    std::fwrite(out.constData(), 1, out.size(), stdout);
    return 0;
}

}  // namespace tovra::ctl
