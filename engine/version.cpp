#include "engine/engine.h"

namespace tovra::engine {

std::array<unsigned, 3> version()
{
    return {0, 1, 0};
}

}  // namespace tovra::engine
