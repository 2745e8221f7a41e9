#include "shell/platform.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <QDebug>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

// The desktop draws title bars itself and there is no console or COM to set up.
namespace tovra::shell {

namespace {

constexpr std::array kQuitSignals = {SIGTERM, SIGINT};

// The write end of the listener's pipe: all a signal handler may safely touch.
volatile std::sig_atomic_t signalPipe = -1;

void onQuitSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    (void)!::write(signalPipe, &byte, 1);
    errno = savedErrno;
}

}  // namespace

void attachConsole() {}

ComApartment::ComApartment() = default;

ComApartment::~ComApartment() = default;

void applyTitleBarTheme(std::uintptr_t) {}

// A self-pipe: the handler writes a byte, the event loop reads it. Several signals before the loop
// gets round to it make one request.
struct QuitRequests::Listener
{
    explicit Listener(std::function<void()> onQuit)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            qWarning() << "quit requests: no pipe:" << std::strerror(errno);
            return;
        }
        readFd = fds[0];
        writeFd = fds[1];
        notifier = std::make_unique<QSocketNotifier>(readFd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                         [this, onQuit = std::move(onQuit)] {
                             char bytes[16];
                             while (::read(readFd, bytes, sizeof bytes) > 0) {
                             }
                             onQuit();
                         });
        signalPipe = writeFd;
        struct sigaction action = {};
        action.sa_handler = &onQuitSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < kQuitSignals.size(); ++i)
            ::sigaction(kQuitSignals[i], &action, &previous[i]);
    }

    ~Listener()
    {
        if (readFd < 0)
            return;
        for (std::size_t i = 0; i < kQuitSignals.size(); ++i)
            ::sigaction(kQuitSignals[i], &previous[i], nullptr);
        signalPipe = -1;
        notifier.reset();
        ::close(readFd);
        ::close(writeFd);
    }

    int readFd = -1;
    int writeFd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::array<struct sigaction, kQuitSignals.size()> previous{};
};

QuitRequests::QuitRequests(std::function<void()> onQuit)
    : _listener(std::make_unique<Listener>(std::move(onQuit)))
{
}

QuitRequests::~QuitRequests() = default;

}  // namespace tovra::shell
