#pragma once

#include <string_view>
#include <vector>

#include "engine/common/destination.h"
#include "engine/outbound/vmess_header.h"

namespace tovra::engine {

// The VLESS request header (see vless.cpp), with `flow` in its add-ons; empty when the destination
// cannot be written.
std::vector<std::uint8_t> vlessRequest(const Key16& uuid, bool udp, const Destination& to,
                                       std::string_view flow = {});

}  // namespace tovra::engine
