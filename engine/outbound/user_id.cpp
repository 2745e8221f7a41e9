#include "engine/outbound/user_id.h"

#include <algorithm>

#include "engine/crypto/digest.h"

namespace tovra::engine {

std::optional<Key16> userId(std::string_view text)
{
    if (auto uuid = parseUuid(text))
        return uuid;
    if (text.empty() || text.size() > 30)
        return std::nullopt;
    std::vector<std::uint8_t> named(16, 0);  // the nil namespace
    const auto bytes = crypto::asBytes(text);
    named.insert(named.end(), bytes.begin(), bytes.end());
    const auto digest = crypto::sha1(named);
    Key16 id;
    std::copy_n(digest.begin(), id.size(), id.begin());
    id[6] = std::uint8_t((id[6] & 0x0f) | 0x50);
    id[8] = std::uint8_t((id[8] & 0x3f) | 0x80);
    return id;
}

}  // namespace tovra::engine
