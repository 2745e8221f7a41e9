#include "engine/netstack/tun_device.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/netstack/command_linux.h"

namespace tovra::engine::netstack {

namespace {

// Removes what a run that ended without cleaning up may have left: our rules, our table, our nftables
// table. (The adapter itself is not persistent: the kernel removes it with its last descriptor.)
void removeSystemState()
{
    for (const auto& argv : routeCleanupCommands()) {
        // A crash between two starts can leave the rule twice.
        for (int i = 0; i < 8 && runCommand(argv).status == 0 && argv[3] == "rule"; ++i) {
        }
    }
    runCommand({"nft", "delete", "table", "inet", kNftTable});
}

std::string failure(const Argv& argv, const CommandResult& r)
{
    std::string cmd;
    for (const auto& a : argv) {
        cmd += (cmd.empty() ? "" : " ") + a;
    }
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return "tun: " + cmd + " failed: " + out;
}

class LinuxTunDevice final : public TunDevice
{
public:
    LinuxTunDevice(int fd, int wake) : _fd(fd), _wake(wake) {}
    ~LinuxTunDevice() override
    {
        close();
        ::close(_wake);
    }

    void close() override
    {
        stop();
        std::unique_lock lock(_fdMutex);
        if (_fd < 0) {
            return;
        }
        if (_systemState) {
            removeSystemState();
        }
        ::close(_fd);  // the kernel removes the adapter (and its routes) with its last descriptor
        _fd = -1;
    }

    void ownSystemState() { _systemState = true; }

    std::size_t read(std::span<std::uint8_t> buffer) override
    {
        for (;;) {
            const ssize_t n = ::read(_fd, buffer.data(), buffer.size());
            if (n > 0) {
                return std::size_t(n);
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return 0;
            }
            pollfd fds[2] = {{_fd, POLLIN, 0}, {_wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                return 0;
            }
            if (fds[1].revents) {
                return 0;
            }
        }
    }

    void write(std::span<const std::uint8_t> packet) override
    {
        // Replies of UDP flows may still come in while the adapter closes.
        std::shared_lock lock(_fdMutex);
        if (_fd >= 0) {
            // A full queue drops the packet, like any link; TCP retransmits.
            [[maybe_unused]] const ssize_t n = ::write(_fd, packet.data(), packet.size());
        }
    }

    void stop() override
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(_wake, &one, sizeof one);
    }

private:
    std::shared_mutex _fdMutex;
    int _fd;
    int _wake;
    bool _systemState = false;
};

}  // namespace

TunOpenResult openTunDevice(const TunSettings& settings)
{
    removeSystemState();

    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {nullptr, std::string("tun: cannot open /dev/net/tun: ") + std::strerror(errno)};
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, settings.name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        const int err = errno;
        ::close(fd);
        return {nullptr, "tun: cannot create adapter \"" + settings.name + "\": " + std::strerror(err)};
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto device = std::make_unique<LinuxTunDevice>(fd, wake);

    for (const auto& argv : linkSetupCommands(settings)) {
        const auto r = runCommand(argv);
        // IPv6 may be switched off on this system; IPv4 alone still works.
        if (r.status != 0 && argv[1] != "-6") {
            return {nullptr, failure(argv, r)};
        }
    }
    device->ownSystemState();
    for (const auto& argv : routeSetupCommands(settings)) {
        const auto r = runCommand(argv);
        if (r.status != 0) {
            return {nullptr, failure(argv, r)};
        }
    }
    if (const std::string ruleset = nftRuleset(settings); !ruleset.empty()) {
        const Argv argv = {"nft", "-f", "-"};
        const auto r = runCommand(argv, ruleset);
        if (r.status != 0) {
            return {nullptr, failure(argv, r)};
        }
    }
    return {std::move(device), {}};
}

void markOwnSocket(std::uintptr_t nativeHandle)
{
    const unsigned mark = kTovraRouteMark;
    // Without CAP_NET_ADMIN this fails; then no adapter with system routes can be up either.
    ::setsockopt(int(nativeHandle), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
}

}  // namespace tovra::engine::netstack
