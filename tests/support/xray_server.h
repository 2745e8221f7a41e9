#pragma once

// The Xray build kept beside the project (../shared/peers/xray, or beside the folder of worktrees), used as
// a test server only. Absent on a fresh clone: the tests that need it skip with kNoXrayServer.

#include <filesystem>
#include <optional>

namespace tovra::test {

inline const char* const kNoXrayServer =
    "the Xray server is not beside the project (../shared/peers/xray/xray)";

inline std::optional<std::filesystem::path> xrayServerProgram()
{
    const std::filesystem::path root(TOVRA_SOURCE_DIR);
    for (const auto& base : {root.parent_path(), root.parent_path().parent_path()})
        if (const auto p = base / "shared" / "peers" / "xray" / "xray"; std::filesystem::exists(p))
            return p;
    return std::nullopt;
}

}  // namespace tovra::test
