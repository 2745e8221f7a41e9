#include "engine/common/regular_file.h"

#include <system_error>

namespace tovra::engine {

std::string regularFileProblem(const std::filesystem::path& path, std::uintmax_t limit)
{
    const auto name = path.u8string();
    const std::string quoted = "\"" + std::string(name.begin(), name.end()) + "\"";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return quoted + " is not a regular file";
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return quoted + ": " + ec.message();
    if (size > limit)
        return quoted + " is larger than " + std::to_string(limit >> 20) + " MiB";
    return {};
}

}  // namespace tovra::engine
