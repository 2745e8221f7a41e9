#include "engine/tun/tun_device.h"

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
#include <sys/uio.h>
#include <unistd.h>

#include "engine/tun/command_linux.h"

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

// The header the kernel puts before each packet with IFF_VNET_HDR (virtio's net header).
struct VnetHeader
{
    std::uint8_t flags = 0;
    std::uint8_t gsoType = 0;
    std::uint16_t headerLength = 0;
    std::uint16_t gsoSize = 0;
    std::uint16_t checksumStart = 0;
    std::uint16_t checksumOffset = 0;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM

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
            iovec parts[2] = {{&_lastHeader, sizeof _lastHeader}, {buffer.data(), buffer.size()}};
            const ssize_t n = ::readv(_fd, parts, 2);
            if (n > ssize_t(sizeof _lastHeader)) {
                return std::size_t(n) - sizeof _lastHeader;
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
        const VnetHeader none;
        send(none, packet);
    }

    bool lastReadChecksumPartial() const override { return _lastHeader.flags & kNeedsChecksum; }

    void writeBack(std::span<const std::uint8_t> packet) override { send(_lastHeader, packet); }

    void stop() override
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(_wake, &one, sizeof one);
    }

private:
    void send(const VnetHeader& header, std::span<const std::uint8_t> packet)
    {
        // Replies of UDP flows may still come in while the adapter closes.
        std::shared_lock lock(_fdMutex);
        if (_fd >= 0) {
            iovec parts[2] = {{const_cast<VnetHeader*>(&header), sizeof header},
                              {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
            // A full queue drops the packet, like any link; TCP retransmits.
            [[maybe_unused]] const ssize_t n = ::writev(_fd, parts, 2);
        }
    }

    VnetHeader _lastHeader;  // of the packet last read (reading thread only)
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
    // With a virtio header per packet the kernel may hand over unfinished checksums and TCP segments
    // up to 64 KiB (and takes them back so): far fewer packets to move than at the MTU.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, settings.name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        const int err = errno;
        ::close(fd);
        return {nullptr, "tun: cannot create adapter \"" + settings.name + "\": " + std::strerror(err)};
    }
    // Without offloads (an older kernel) the header stays, all zero.
    ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto device = std::make_unique<LinuxTunDevice>(fd, wake);

    bool ipv6 = true;
    for (const auto& argv : linkSetupCommands(settings)) {
        const auto r = runCommand(argv);
        // IPv6 may be switched off on this system or for new adapters; IPv4 alone still works.
        if (r.status != 0 && argv[1] == "-6") {
            ipv6 = false;
        } else if (r.status != 0) {
            return {nullptr, failure(argv, r)};
        }
    }
    device->ownSystemState();
    for (const auto& argv : routeSetupCommands(settings, ipv6)) {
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

void removeLeftSystemState()
{
    // Looked at first: most starts find nothing, and then nothing of the system is changed.
    bool left = runCommand({"nft", "list", "table", "inet", kNftTable}).status == 0;
    for (const auto& argv : ruleListCommands()) {
        const auto r = runCommand(argv);
        left = left || (r.status == 0 && !r.output.empty());
    }
    if (left) {
        removeSystemState();
    }
}

void markOwnSocket(std::uintptr_t nativeHandle)
{
    const unsigned mark = kTovraRouteMark;
    // Without CAP_NET_ADMIN this fails; then no adapter with system routes can be up either.
    ::setsockopt(int(nativeHandle), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
}

}  // namespace tovra::engine::netstack
