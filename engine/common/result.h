#pragma once

#include <string>

#include "engine/engine.h"

namespace tovra::engine {

// Failure of a value-returning step, in the shape the engine reports everywhere.
template <class T>
Result<T> fail(std::string message)
{
    return Result<T>::failure(std::move(message));
}

}  // namespace tovra::engine
