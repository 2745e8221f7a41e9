#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/pki.h"
#include "tests/support/process.h"

namespace tovra::test {

// nginx over HTTPS (test CA) on free loopback ports, with the paths the host tests ask for.
class NginxPeer
{
public:
    NginxPeer();
    int port() const { return _port; }
    const TestPki& pki() const { return _pki; }
    // https://<host>:<port><path>
    std::string url(const std::string& path, const std::string& host = "localhost") const;
    // Request lines that reached the server, as its access log has them ("<connection> <client>
    // \"<request line>\" <status>"), once `expected` shows up in it or after a short while.
    std::string accessLog(const std::string& expected = {}) const;
    static constexpr std::size_t kBigBody = 5 << 20;

private:
    TempDir _dir;
    TestPki _pki;
    int _port = 0;
    std::unique_ptr<ChildProcess> _process;
};

// microsocks with a user and password; its outgoing connections leave from 127.0.0.2, so a server
// can tell proxied requests from direct ones.
class SocksPeer
{
public:
    SocksPeer();
    int port() const { return _port; }
    void stop() { _process.reset(); }
    static constexpr const char* kUser = "tester";
    static constexpr const char* kPassword = "secret-pass";
    static constexpr const char* kOutgoingAddress = "127.0.0.2";

private:
    TempDir _dir;
    int _port = 0;
    std::unique_ptr<ChildProcess> _process;
};

// A TCP listener that accepts and never answers: a server that hangs.
class SilentServer
{
public:
    SilentServer();
    ~SilentServer();
    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
    std::thread _acceptor;
};

// Engine configurations: "localhost" goes through the SOCKS peer (outbound "proxy"), every other
// destination direct (outbound "direct"); with a SOCKS inbound when a port is given.
std::string tunnelConfig(int socksPeerPort, int inboundPort = 0);
// Everything through the SOCKS peer, as a probe of one server would be.
std::string probeConfig(int socksPeerPort);

// Why tests that need a working engine cannot run here, or empty when they can.
std::string engineMissing();

}  // namespace tovra::test
