#include "engine/tun/command_linux.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovra::engine::netstack {

namespace {

struct Fd
{
    int fd = -1;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }
};

// System programs are taken from the fixed system folders, never from a PATH we were handed.
std::string systemProgram(const std::string& name)
{
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = dir + name;
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return {};
}

}  // namespace

CommandResult runCommand(const Argv& argv, std::string_view input)
{
    CommandResult result;
    // The input goes through an in-memory file rather than a pipe: no SIGPIPE when the program exits
    // early, and no need to write and read at the same time.
    Fd in{::memfd_create("tovra-input", MFD_CLOEXEC)};
    if (in.fd < 0 || ::write(in.fd, input.data(), input.size()) != ssize_t(input.size()) ||
        ::lseek(in.fd, 0, SEEK_SET) != 0) {
        return result;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return result;
    }
    Fd outRead{out[0]}, outWrite{out[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    static char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* env[] = {path, nullptr};
    const std::string program = systemProgram(argv[0]);
    const int rc =
        program.empty() ? ENOENT : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    outWrite.reset();
    if (rc != 0) {
        result.output = "cannot run " + argv[0];
        return result;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(outRead.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        result.output.append(buf, std::size_t(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace tovra::engine::netstack
