// tovractl config: the tunnel configuration for a server link, as the app hands it to the engine.
#include "app/model/xray_config.h"
#include "tools/tovractl/config_commands.h"
#include "tools/tovractl/config_inputs.h"

namespace tovra::ctl {

int configCommand(const Args& args)
{
    return reportFailures("tovractl config <link> [--split FILE] [--routing FILE] [--advanced FILE]", [&] {
        const ConfigInputs in = readConfigInputs(args, {"--split", "--routing", "--advanced"});
        printDocument(
            QString::fromStdString(buildXrayConfig(*in.server, in.split, in.routing, in.advanced).dump(2)));
    });
}

}  // namespace tovra::ctl
