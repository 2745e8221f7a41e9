#pragma once

// Network tests run in network namespaces of their own, never in the machine's: the test re-runs
// itself under `unshare -n` (the namespace ends with that process), and a second namespace, joined by a
// veth pair, holds the servers. Nothing a test creates there (adapter, routes, rules, nftables) can
// touch the machine.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/process.h"

namespace tovra::test {

inline constexpr const char* kNetnsParentVar = "TOVRA_TEST_NETNS_PARENT";

inline std::string currentNetns()
{
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/ns/net", ec).string();
}

// True in the copy of the test binary that runs inside its own namespace.
inline bool insidePrivateNetns()
{
    const char* parent = std::getenv(kNetnsParentVar);
    if (!parent) {
        return false;
    }
    if (currentNetns() == parent || currentNetns().empty()) {
        std::fprintf(stderr, "refusing to run: not in a private network namespace\n");
        std::abort();
    }
    return true;
}

struct NetnsRun
{
    std::string skipReason;  // set when namespaces are not available here
    int status = -1;
    std::string output;
};

// Runs the current test again in a new network namespace (loopback up) and a private mount namespace
// (so a test may bind its own /etc/hosts) and gives its outcome. With `ownPids` it also gets a PID
// namespace of its own, so that what it sees in /proc (and may end by name) is only its own.
inline NetnsRun runCurrentTestInPrivateNetns(bool ownPids = false)
{
    if (::geteuid() != 0) {
        return {"needs root for network namespaces and a TUN adapter", -1, {}};
    }
    if (runProgram({"unshare", "-n", "-m", "true"}).status != 0) {
        return {"unshare -n -m is not permitted here", -1, {}};
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
        return {"no /dev/net/tun", -1, {}};
    }
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> argv = {"unshare", "-n", "-m", "--propagation", "private"};
    if (ownPids) {
        argv.insert(argv.end(), {"--pid", "--fork", "--mount-proc"});
    }
    argv.insert(argv.end(),
                {"sh", "-c", "ip link set lo up && exec \"$@\"", "sh", "env",
                 std::string(kNetnsParentVar) + "=" + currentNetns(), self, "--gtest_filter=" + filter});
    const auto r = runProgram(argv);
    return {{}, r.status, r.output};
}

// Passes on the lines of measured figures ("figure: ...") that the copy printed.
inline void echoFigures(const std::string& output)
{
    for (auto pos = output.find("figure: "); pos != std::string::npos;
         pos = output.find("figure: ", pos + 1)) {
        std::printf("%s\n", output.substr(pos, output.find('\n', pos) - pos).c_str());
    }
}

// The body of a test that must run in a private namespace: outside, re-runs it there and reports.
#define TOVRA_RUN_IN_PRIVATE_NETNS(...)                                                                      \
    do {                                                                                                     \
        if (!::tovra::test::insidePrivateNetns()) {                                                          \
            const auto run = ::tovra::test::runCurrentTestInPrivateNetns(__VA_ARGS__);                       \
            if (!run.skipReason.empty()) {                                                                   \
                GTEST_SKIP() << run.skipReason;                                                              \
            }                                                                                                \
            EXPECT_EQ(run.status, 0) << run.output;                                                          \
            ::tovra::test::echoFigures(run.output);                                                          \
            if (run.output.find("[  SKIPPED ]") != std::string::npos) {                                      \
                GTEST_SKIP() << run.output;                                                                  \
            }                                                                                                \
            return;                                                                                          \
        }                                                                                                    \
    } while (0)

// A private network namespace of its own, held by a sleeping child and gone with it.
class NetnsHolder
{
public:
    NetnsHolder(const TempDir& dir, const std::string& logName)
        : _holder({"unshare", "-n", "sleep", "600"}, dir / logName)
    {
        // unshare execs sleep in place: its PID is the namespace's holder once the namespace exists.
        for (int i = 0; i < 200 && currentNetns() == nsOf(_holder.pid()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string pid() const { return std::to_string(_holder.pid()); }

    // The argument list that runs a program inside the namespace.
    std::vector<std::string> in(std::vector<std::string> argv) const
    {
        std::vector<std::string> out = {"nsenter", "-t", pid(), "-n", "--"};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

    // A socket that lives in the namespace (a socket stays in the namespace it was made in).
    int socketIn(int domain, int type) const
    {
        int fd = -1;
        std::thread([&] {
            const int ns = ::open(("/proc/" + pid() + "/ns/net").c_str(), O_RDONLY);
            if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) {
                fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
            }
            if (ns >= 0) {
                ::close(ns);
            }
        }).join();
        return fd;
    }

private:
    static std::string nsOf(pid_t pid)
    {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
    }
    ChildProcess _holder;
};

// A second private namespace joined to the current one by a veth pair: "veth0" here with
// `localAddress`, "veth1" there with `peerAddress`.
class PeerNetns
{
public:
    PeerNetns(const TempDir& dir, const std::string& localAddress,
              const std::vector<std::string>& peerAddresses)
        : _ns(dir, "peer-holder.log")
    {
        run({"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", _ns.pid()});
        run({"ip", "addr", "add", localAddress, "dev", "veth0"});
        run({"ip", "link", "set", "veth0", "up"});
        for (const auto& a : peerAddresses) {
            run(in({"ip", "addr", "add", a, "dev", "veth1"}));
        }
        run(in({"ip", "link", "set", "veth1", "up"}));
        run(in({"ip", "link", "set", "lo", "up"}));
    }

    std::vector<std::string> in(std::vector<std::string> argv) const { return _ns.in(std::move(argv)); }
    int socketIn(int domain, int type) const { return _ns.socketIn(domain, type); }

    static void run(const std::vector<std::string>& argv)
    {
        const auto r = runProgram(argv);
        ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.output;
    }

private:
    NetnsHolder _ns;
};

}  // namespace tovra::test
