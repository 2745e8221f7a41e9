#pragma once

// The Linux system state around the adapter, as argument lists for `ip` and a ruleset for `nft`: kept
// as plain data so it can be checked without touching the system.

#include <string>
#include <vector>

#include "engine/tun/tun_settings.h"

namespace tovra::engine::netstack {

using Argv = std::vector<std::string>;

inline constexpr const char* kNftTable = "tovra";  // family inet

// Addresses, MTU and link up for the adapter.
std::vector<Argv> linkSetupCommands(const TunSettings& settings);
// Our routing table with the prefixes the adapter carries (carriedRoutes), and the rule that sends every
// unmarked packet of those families to it.
std::vector<Argv> routeSetupCommands(const TunSettings& settings, bool adapterHasIpv6);
// Removes our rules and table (every family); failures mean "was not there".
std::vector<Argv> routeCleanupCommands();
// Lists our rules (every family): any output means one is there.
std::vector<Argv> ruleListCommands();
// The nftables ruleset (for `nft -f -`) of the leak blocking, or empty when none is asked for.
std::string nftRuleset(const TunSettings& settings);

}  // namespace tovra::engine::netstack
