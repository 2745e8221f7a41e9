#pragma once

// The Hysteria 2 server of the Xray build kept beside the project (../shared/peers/xray, or beside the
// folder of worktrees), run as a server only: one inbound without and one with Salamander, both with
// the test PKI's certificate. Absent on a fresh clone: the tests that need it skip.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/pki.h"
#include "tests/support/process.h"
#include "tests/support/xray_server.h"

namespace tovra::test {

inline const char* const kHy2Auth = "hy2-secret";
inline const char* const kHy2Obfs = "obfs-secret";

class HysteriaServer
{
public:
    // Null where the program is missing. `name` keeps the files of several servers in `dir` apart.
    static std::unique_ptr<HysteriaServer> start(const std::filesystem::path& dir, const TestPki& pki,
                                                 const std::string& name);

    // Kills the server at once, as a crash would.
    void kill() { process.reset(); }
    // Starts it again on the same ports.
    void restart();

    int port = 0;            // Hysteria 2
    int salamanderPort = 0;  // Hysteria 2 with Salamander
    int readyPort = 0;       // a TCP inbound that shows the server has bound its ports
    std::unique_ptr<ChildProcess> process;

private:
    HysteriaServer() = default;
    std::filesystem::path writeConfig(const TestPki& pki) const;

    std::filesystem::path _dir;
    std::string _name;
    std::vector<std::string> _argv;
};

// Inside a private network namespace only: UDP to 127.0.0.1 on ports first..first+count-1 reaches
// `listener`, as a port-hopping deployment's redirect does, each port's rule counting its packets.
void redirectUdpPorts(int first, int count, int listener);
// How many of those ports carried packets.
int redirectedPortsUsed();

}  // namespace tovra::test
