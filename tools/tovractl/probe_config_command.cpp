// tovractl probe-config: the single-server probe configuration for a server link.
#include "app/model/xray_config.h"
#include "tools/tovractl/config_commands.h"
#include "tools/tovractl/config_inputs.h"

namespace tovra::ctl {

int probeConfigCommand(const Args& args)
{
    return reportFailures("tovractl probe-config <link> [--ip ADDR] [--advanced FILE]", [&] {
        const ConfigInputs in = readConfigInputs(args, {"--ip", "--advanced"});
        printDocument(buildProbeConfig(*in.server, in.advanced, in.ip));
    });
}

}  // namespace tovra::ctl
