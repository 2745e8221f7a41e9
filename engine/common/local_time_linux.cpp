#include "engine/common/local_time.h"

namespace tovra::engine {

std::tm localTime(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

}  // namespace tovra::engine
