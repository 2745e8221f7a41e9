#pragma once

#include <optional>
#include <string_view>

#include "engine/outbound/vmess_header.h"

namespace tovra::engine {

// A VLESS/VMess user "id": a UUID in its text form, or any other text of 1 to 30 bytes, which stands
// for the name-based (version 5, SHA-1) UUID of that text under the nil namespace, as servers map it.
std::optional<Key16> userId(std::string_view text);

}  // namespace tovra::engine
