#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tovra::test {

// The real vpnhost binary driven over its standard streams, as the app drives it. Its resolvers and
// check URLs point at unused loopback ports unless `env` names others.
class HostProcess
{
public:
    explicit HostProcess(std::map<std::string, std::string> env = {});
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Writes bytes to its standard input; false once it stopped reading.
    bool write(const std::string& bytes);
    bool send(const std::string& line) { return write(line + "\n"); }
    void closeInput();

    // The next reply line (without "\n"), or none if nothing came within the limit.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // send() then readLine(): for commands answered in order.
    std::string ask(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Its exit status once it has ended within the limit.
    std::optional<int> waitExit(std::chrono::milliseconds limit);
    std::string errorLog() const;
    pid_t pid() const { return _pid; }

private:
    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
    std::string _pending;
    std::filesystem::path _log;
    std::optional<int> _status;
};

// The command that runs the host: TOVRA_VPNHOST_COMMAND split at spaces when set (such as
// "wine build-windows/dist/core/vpnhost.exe"), else the host program of this build.
std::vector<std::string> hostCommand();

// Command lines of the host's protocol.
std::string startLine(int id, const std::string& config);
std::string probeLine(int id, const std::string& config, int timeoutMs = 5000);

}  // namespace tovra::test
