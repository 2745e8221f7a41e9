#pragma once

#include "engine/config/config.h"

namespace tovra::engine {

// "streamSettings" of an outbound: network, security, finalmask TCP masks, sockopt.dialerProxy.
StreamConfig loadStreamSettings(const JsonNode& streamSettings);

}  // namespace tovra::engine
