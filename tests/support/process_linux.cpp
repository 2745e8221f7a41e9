#include "tests/support/process.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovra::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChildProcess::ChildProcess(std::vector<std::string> argv, fs::path log,
                           std::map<std::string, std::string> extraEnv)
    : _log(std::move(log))
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        if (!extraEnv.count(name))
            env.push_back(entry);
    }
    for (const auto& [k, v] : extraEnv)
        env.push_back(k + "=" + v);

    std::vector<char*> args, envp;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const int out = ::open(_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        throw std::runtime_error("cannot open log " + _log.string());
    _pid = ::fork();
    if (_pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::setpgid(0, 0);
        ::execvpe(args[0], args.data(), envp.data());
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(out);
    if (_pid < 0)
        throw std::runtime_error("fork failed");
}

ChildProcess::~ChildProcess()
{
    stop(1000ms);
}

bool ChildProcess::running()
{
    if (_pid <= 0 || _status)
        return false;
    int status = 0;
    if (::waitpid(_pid, &status, WNOHANG) == _pid) {
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace)
{
    if (!running())
        return _status;
    ::kill(_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (running())
        kill();
    return _status;
}

void ChildProcess::kill()
{
    if (!running())
        return;
    ::kill(_pid, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _status = 128 + SIGKILL;
}

std::string ChildProcess::log() const
{
    return readFile(_log);
}

std::unique_ptr<ChildProcess> startServer(const std::string& name, const std::filesystem::path& log,
                                          const std::function<std::vector<std::string>()>& configure,
                                          const std::function<std::vector<int>()>& listening)
{
    for (int attempt = 1;; ++attempt) {
        auto process = std::make_unique<ChildProcess>(configure(), log);
        bool up = true;
        for (const int port : listening())
            up = up && waitForTcpPort(port) && process->running();
        if (up)
            return process;
        if (process->running() || attempt == 3)
            throw std::runtime_error(name + " did not start: " + process->log());
    }
}

RunResult runProgram(const std::vector<std::string>& argv, const std::string& input)
{
    TempDir dir;
    writeFile(dir / "in", input);
    std::string command;
    for (const auto& a : argv) {
        std::string quoted = "'";
        for (char c : a)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += quoted + "' ";
    }
    command += "< '" + (dir / "in").string() + "' > '" + (dir / "out").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(dir / "out")};
}

bool haveProgram(const std::string& name)
{
    return runProgram({"sh", "-c", "command -v " + name}).status == 0;
}

void setEnv(const std::string& name, const std::string& value)
{
    ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace tovra::test
