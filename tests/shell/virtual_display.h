#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace tovra::test {

// Whether this machine can run the tests that need a real X display.
bool haveVirtualDisplay();

// An Xvfb of the test's own on a display number the server picked, stopped by its PID with the object.
class VirtualDisplay
{
public:
    // None when the server did not come up.
    static std::unique_ptr<VirtualDisplay> start(const std::filesystem::path& dir);

    const std::string& name() const { return _name; }  // ":N"
    // The ids of the windows with this exact title and X class, mapped or not, top-level ones first.
    std::vector<std::string> windows(const std::string& title, const std::string& wmClass) const;
    std::optional<std::string> findWindow(const std::string& title, const std::string& wmClass) const;
    bool viewable(const std::string& windowId) const;
    // Runs an X client (xdotool, xwininfo…) on this display; gives its exit status.
    int run(std::vector<std::string> argv) const;

    VirtualDisplay(std::unique_ptr<ChildProcess> server, std::string name);

private:
    std::unique_ptr<ChildProcess> _server;
    std::string _name;
};

}  // namespace tovra::test
