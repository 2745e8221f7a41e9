#include "host/core/std_streams.h"

#include <cerrno>
#include <csignal>

#include <unistd.h>

namespace tovra::host {

void prepareStdStreams()
{
    // A reader that went away must not kill the process: replies then just fail to write.
    std::signal(SIGPIPE, SIG_IGN);
}

std::ptrdiff_t readStdin(char* data, std::size_t size)
{
    for (;;) {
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
