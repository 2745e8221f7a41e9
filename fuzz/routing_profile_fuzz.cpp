// A routing profile from a subscription, read as the app reads it: a profile or a refusal, never a crash.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "app/model/models.h"
#include "engine/common/outside_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const tovra::Json json = tovra::parseOutsideJsonOrDiscard<tovra::Json>(text);
    if (json.is_discarded())
        return 0;
    try {
        (void)tovra::RoutingProfile::fromJson(json).toJson().dump();
    } catch (const std::exception&) {
        // A member of the wrong type: the app keeps the profile it had.
    }
    return 0;
}
