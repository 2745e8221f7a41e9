#pragma once

#include <string_view>
#include <vector>

#include "engine/common/destination.h"

namespace tovra::engine {

// The Trojan request header (see trojan.cpp); empty when the destination cannot be written.
std::vector<std::uint8_t> trojanRequest(std::string_view password, bool udp, const Destination& to);

}  // namespace tovra::engine
