#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tovra::test {

// The environment for the real program in a test: its settings, logs and runtime files under the test's
// own folder (never the user's), the service's hosts on a loopback port nothing listens on so its start-up
// checks stay on this machine, and a sanitizer build's leak check off — the app's start-up requests may
// still be waiting at a clean exit, and QtDBus unloads libdbus, so what they keep cannot be traced; the
// shell's own code is leak-checked in-process.
inline std::map<std::string, std::string> programEnv(const std::filesystem::path& dir,
                                                     std::map<std::string, std::string> extra = {})
{
    const std::string offline = "127.0.0.1:9";
    std::map<std::string, std::string> env = {
        {"HOME", dir.string()},
        {"XDG_RUNTIME_DIR", dir.string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_STATE_HOME", (dir / "state").string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
        {"TOVRA_WEB_HOST", offline},
        {"TOVRA_API_HOST", offline},
        {"TOVRA_SUB_HOST", offline},
        {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"},
    };
    for (auto& [name, value] : extra)
        env[name] = std::move(value);
    return env;
}

}  // namespace tovra::test
