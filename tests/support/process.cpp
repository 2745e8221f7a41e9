#include "tests/support/process.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovra::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChildProcess::ChildProcess(std::vector<std::string> argv, fs::path log, std::map<std::string, std::string> extraEnv)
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

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "tovra-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    _path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(_path, ec);
}

int freePort(bool udp)
{
    const int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool waitForTcpPort(int port, std::chrono::milliseconds limit)
{
    return waitForTcpPort("127.0.0.1", port, limit);
}

bool waitForTcpPort(const std::string& address, int port, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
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

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string fillTemplate(const fs::path& path, const fs::path& dir)
{
    std::string text = readFile(path);
    const std::string token = "@DIR@";
    for (auto pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos))
        text.replace(pos, token.size(), dir.string());
    return text;
}

}  // namespace tovra::test
