#include "tests/support/process.h"

#include <cstdlib>

namespace tovra::test {

void setEnv(const std::string& name, const std::string& value)
{
    _putenv_s(name.c_str(), value.c_str());
}

}  // namespace tovra::test
