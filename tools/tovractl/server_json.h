#pragma once

#include "app/model/models.h"

namespace tovra::ctl {

// A server as tovractl prints it: its fields and derived values, then the engine outbounds.
Json serverJson(const Server& server);

}  // namespace tovra::ctl
