#include "host/core/std_streams.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tovra::host {
namespace {

// Written to by the SIGTERM handler, on whichever thread the signal lands; the reader polls it.
int terminatePipe[2] = {-1, -1};

void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto ignored = ::write(terminatePipe[1], &byte, 1);
}

}  // namespace

void prepareStdStreams()
{
    // A reader that went away must not kill the process: replies then just fail to write.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM ends the input as its end does, so the tunnel (its routes and firewall table with it) is
    // closed before the process exits.
    if (::pipe2(terminatePipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction action
        {
        };
        action.sa_handler = onTerminate;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, nullptr);
    }
}

std::ptrdiff_t readStdin(char* data, std::size_t size)
{
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0},
                         {terminatePipe[0], POLLIN, 0}};  // a negative fd is skipped
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fds[1].revents & POLLIN)
            return 0;
        const auto got = ::read(STDIN_FILENO, data, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

bool writeStdout(std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto put = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

}  // namespace tovra::host
