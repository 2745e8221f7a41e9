#pragma once

#include "engine/common/json_node.h"
#include "engine/router/geodata.h"
#include "engine/router/rule.h"

namespace tovra::engine {

// One element of "routing.rules". Matchers the engine does not know fail rather than being skipped:
// a skipped condition would widen the rule.
RoutingRule loadRule(const JsonNode& rule, GeoData& geo);

}  // namespace tovra::engine
