#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tovra::test {

#ifndef _WIN32
// Child processes: the peers of the tests are Linux programs.

// A program started by a test: stdout and stderr go to a log file; ended by its PID (SIGTERM, then
// SIGKILL) when the object goes away, so a failing test never leaves a peer running.
class ChildProcess
{
public:
    ChildProcess(std::vector<std::string> argv, std::filesystem::path log,
                 std::map<std::string, std::string> extraEnv = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return _pid; }
    bool running();
    // Sends SIGTERM and waits up to `grace`, then SIGKILL. Returns the exit status if it exited.
    std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    void kill();  // SIGKILL at once
    std::string log() const;

private:
    pid_t _pid = -1;
    std::filesystem::path _log;
    std::optional<int> _status;
};

// Runs a program to completion and returns its exit status and combined output.
struct RunResult
{
    int status = -1;
    std::string output;
};
RunResult runProgram(const std::vector<std::string>& argv, const std::string& input = {});

bool haveProgram(const std::string& name);

// Starts a server on ports chosen by `configure` (which writes its configuration and returns the command
// line) and waits until it accepts on every port `listening` names. A port picked free can be taken by
// another test program before the server binds it, so a server that ends without listening is started
// again on new ports (three tries). Throws with the server's output when it does not come up.
std::unique_ptr<ChildProcess> startServer(const std::string& name, const std::filesystem::path& log,
                                          const std::function<std::vector<std::string>()>& configure,
                                          const std::function<std::vector<int>()>& listening);
#endif

// A scratch folder (private to this user) removed with the object.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

// A loopback port that nothing listens on right now (TCP and UDP), never handed out twice to test
// programs running at the same time.
int freePort();
// Polls every 10 ms until something accepts on 127.0.0.1:port (or address:port, IPv4).
bool waitForTcpPort(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
bool waitForTcpPort(const std::string& address, int port,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

void setEnv(const std::string& name, const std::string& value);
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& text);
// Replaces every "@DIR@" in a template file's text.
std::string fillTemplate(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace tovra::test
