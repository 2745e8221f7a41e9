#include "engine/common/local_time.h"

namespace tovra::engine {

std::tm localTime(std::time_t when)
{
    std::tm local{};
    localtime_s(&local, &when);
    return local;
}

}  // namespace tovra::engine
