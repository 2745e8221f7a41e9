#include "tests/shell/virtual_display.h"

#include <sstream>
#include <thread>

namespace tovra::test {

using namespace std::chrono_literals;

bool haveVirtualDisplay()
{
    return haveProgram("xvfb-run") && haveProgram("Xvfb") && haveProgram("xwininfo");
}

VirtualDisplay::VirtualDisplay(std::unique_ptr<ChildProcess> server, std::string name)
    : _server(std::move(server)), _name(std::move(name))
{
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(const std::filesystem::path& dir)
{
    const auto log = dir / "xvfb.log";
    // -displayfd: the server picks a free display and writes its number to our stdout (the log).
    auto server =
        std::make_unique<ChildProcess>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                                                "1024x900x24", "-nolisten", "tcp"},
                                       log);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && server->running()) {
        std::istringstream lines(readFile(log));
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                return std::make_unique<VirtualDisplay>(std::move(server), ":" + line);
        }
        std::this_thread::sleep_for(10ms);
    }
    return nullptr;
}

std::vector<std::string> VirtualDisplay::windows(const std::string& title, const std::string& wmClass) const
{
    const RunResult tree = runProgram({"xwininfo", "-display", _name, "-root", "-tree"});
    // xwininfo's line for a window: <id> "<title>": ("<instance>" "<class>")  <geometry>
    const std::string titled = " \"" + title + "\": (\"";
    const std::string ofClass = " \"" + wmClass + "\")";
    std::vector<std::string> ids;
    std::istringstream lines(tree.output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto at = line.find(titled);
        if (at != std::string::npos && line.find(ofClass, at) != std::string::npos) {
            std::istringstream words(line);
            std::string id;
            words >> id;
            ids.push_back(id);
        }
    }
    return ids;
}

std::optional<std::string> VirtualDisplay::findWindow(const std::string& title,
                                                      const std::string& wmClass) const
{
    const auto ids = windows(title, wmClass);
    return ids.empty() ? std::nullopt : std::optional(ids.front());
}

bool VirtualDisplay::viewable(const std::string& windowId) const
{
    return runProgram({"xwininfo", "-display", _name, "-id", windowId}).output.find("IsViewable") !=
           std::string::npos;
}

int VirtualDisplay::run(std::vector<std::string> argv) const
{
    argv.insert(argv.begin(), {"env", "DISPLAY=" + _name});
    return runProgram(argv).status;
}

}  // namespace tovra::test
