#include "tests/host/host_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

extern char** environ;

namespace tovra::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> hostCommand()
{
    const char* command = std::getenv("TOVRA_VPNHOST_COMMAND");
    if (!command || !*command)
        return {TOVRA_VPNHOST};
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

HostProcess::HostProcess(std::map<std::string, std::string> env)
{
    // Nothing may leave the machine: no public resolvers, no public check URLs.
    env.try_emplace("TOVRA_DNS", "127.0.0.1:" + std::to_string(freePort()));
    env.try_emplace("TOVRA_CHECK_URLS", "https://127.0.0.1:" + std::to_string(freePort()) + "/generate_204");
    std::signal(SIGPIPE, SIG_IGN);  // writing to a host that has ended must fail, not kill the test
    _log = std::filesystem::temp_directory_path() / ("vpnhost-test-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(Clock::now().time_since_epoch().count()));
    int toHost[2], fromHost[2];
    if (::pipe2(toHost, O_CLOEXEC) != 0 || ::pipe2(fromHost, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (!env.count(entry.substr(0, entry.find('='))))
            entries.push_back(entry);
    }
    for (const auto& [k, v] : env)
        entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const int err = ::open(_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto command = hostCommand();

    _pid = ::fork();
    if (_pid == 0) {
        ::dup2(toHost[0], 0);
        ::dup2(fromHost[1], 1);
        ::dup2(err, 2);
        ::setpgid(0, 0);
        std::vector<char*> argv;
        for (auto& a : command)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(toHost[0]);
    ::close(fromHost[1]);
    ::close(err);
    _in = toHost[1];
    _out = fromHost[0];
}

HostProcess::~HostProcess()
{
    closeInput();
    if (!waitExit(2s) && _pid > 0) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
    if (_out >= 0)
        ::close(_out);
    std::error_code ec;
    std::filesystem::remove(_log, ec);
}

bool HostProcess::write(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto put = ::write(_in, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

void HostProcess::closeInput()
{
    if (_in >= 0)
        ::close(_in);
    _in = -1;
}

std::optional<std::string> HostProcess::readLine(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (const auto newline = _pending.find('\n'); newline != std::string::npos) {
            auto line = _pending.substr(0, newline);
            _pending.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms)
            return std::nullopt;
        pollfd p{_out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[65536];
        const auto got = ::read(_out, buffer, sizeof buffer);
        if (got <= 0)
            return std::nullopt;  // the host closed its output
        _pending.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string HostProcess::ask(const std::string& line, std::chrono::milliseconds limit)
{
    send(line);
    return readLine(limit).value_or("<no reply>");
}

std::optional<int> HostProcess::waitExit(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!_status) {
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
            _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(5ms);
    }
    return _status;
}

std::string HostProcess::errorLog() const
{
    return readFile(_log);
}

std::string startLine(int id, const std::string& config)
{
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"start","config":)" + nlohmann::json(config).dump() +
           "}";
}

std::string probeLine(int id, const std::string& config, int timeoutMs)
{
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"probe","config":)" + nlohmann::json(config).dump() +
           R"(,"timeout":)" + std::to_string(timeoutMs) + "}";
}

}  // namespace tovra::test
