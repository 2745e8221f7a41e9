#pragma once

// A small private internet for end-to-end runs of the whole product. The process that builds it is
// "the customer's machine" and must already sit in network and mount namespaces of its own (the world
// adds a route there, and its own /etc/hosts and /etc/resolv.conf: names are found only through the
// world's DNS, so a lookup takes the way the tunnel gives it). Around it:
//   hub namespace (198.18.0.1, forwarding): the service on svc.e2e.test (HTTPS, test CA: subscription
//     with its headers, routing profile, update manifest, report endpoint, /generate_204), a site
//     (nginx) on site.e2e.test and direct.e2e.test that logs who reached it, and a DNS responder;
//     it is also the home router (192.168.77.1 on the machine's own private subnet, with a resolver);
//   one namespace per proxy server (198.18.N.2), each a real server from Debian's packages:
//     ss-server (Shadowsocks), trojan (Trojan), v2ray (VMess), v2ray (VLESS over TLS).
// Every link is dual-stack (2001:db8:N::1 at the hub, ::2 at the other end), and the site also has a
// global IPv6 address.
// The site sees the address of the server a request came through, or the machine's own for direct.
// Everything is ended by PID and the namespaces go with their holders when the object goes.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QString>

#include "tests/support/https_server.h"
#include "tests/support/pki.h"
#include "tests/support/process.h"
#include "tests/tun/netns.h"

namespace tovra::test {

struct WorldServer
{
    QString name;          // as the subscription names it
    std::string address;   // where it listens, and the source the site sees for its traffic
    std::string address6;  // the source the site sees for its IPv6 traffic
    int port = 0;
    QByteArray link;
    std::unique_ptr<NetnsHolder> ns;
    std::unique_ptr<ChildProcess> process;
};

// One request the site logged.
struct SiteVisit
{
    std::string from;  // client address
    std::string host;
    bool operator==(const SiteVisit&) const = default;
};

// One question the world's DNS was asked.
struct DnsQuestion
{
    std::string from;  // client address
    std::string to;    // the resolver's address it was sent to
    std::string name;
    bool operator==(const DnsQuestion&) const = default;
};

// What the machine's network looks like: adapters, addresses, routes of every table, rules, firewall.
// Left out is what the world's own link does by itself as it settles (carrier, IPv6 link-local).
std::string networkSnapshot();

class E2eWorld
{
public:
    static constexpr const char* kServiceHost = "svc.e2e.test";
    static constexpr const char* kSiteHost = "site.e2e.test";
    static constexpr const char* kSiteAddress = "198.18.100.80";
    static constexpr const char* kDirectHost = "direct.e2e.test";   // sent direct by the routing profile
    static constexpr const char* kDirectAddress = "198.18.100.81";  // the same, by address
    static constexpr const char* kMachineAddress = "198.18.0.2";
    static constexpr const char* kMachineAddress6 = "2001:db8::2";
    static constexpr const char* kSiteAddress6 = "2001:db8:100::80";
    static constexpr const char* kLanResolverAddress = "192.168.77.1";  // the home router's DNS
    static constexpr const char* kMachineLanAddress = "192.168.77.2";
    static constexpr const char* kServiceTitle = "Тестовый сервис";
    static constexpr const char* kResolverAddress = "198.18.100.53";  // in the machine's resolv.conf

    // Why the world cannot be built in this process, or none.
    static std::optional<std::string> unavailable();

    // Builds the world; throws std::runtime_error naming what failed. Needs a Qt event loop to serve.
    E2eWorld();
    ~E2eWorld();
    E2eWorld(const E2eWorld&) = delete;
    E2eWorld& operator=(const E2eWorld&) = delete;

    QString subscriptionUrl() const;
    // What the app and its host need to find the service and trust its CA.
    std::map<std::string, std::string> environment() const;
    // That, and folders of its own in the world for the real tunnel program (runtime, settings, home,
    // logs), so it meets no copy and no settings of the machine's user.
    std::map<std::string, std::string> programEnvironment() const;
    std::vector<WorldServer>& servers() { return _servers; }
    const HttpsServer& service() const { return *_service; }
    // Every request the site has logged so far, oldest first.
    std::vector<SiteVisit> siteVisits() const;
    // The newest request once the site has logged more than `seen`: nginx writes its log line after
    // the response has gone, so a client can finish before it. Empty when none comes within 10 s.
    SiteVisit siteVisitAfter(std::size_t seen) const;
    // Every question the world's DNS has answered so far, oldest first.
    std::vector<DnsQuestion> dnsQuestions() const;
    // An ordinary program's own query: the IPv4 address `resolver` (port 53) gives for `name`, or none
    // when no answer with one comes within `limitMs`.
    static std::optional<std::string> lookUp(const std::string& resolver, const std::string& name,
                                             int limitMs = 3000);
    const std::filesystem::path& dir() const { return _dir.path(); }
    // Lines that tell why a step failed: the app's log, the engine's and the servers'.
    std::string diagnostics() const;
    const TestPki& pki() const { return _pki; }

private:
    void _link(const std::string& leafPid, int index);
    void _startService();
    void _startSite();
    void _startDns();
    void _startServers();
    void _startServer(WorldServer& server, std::vector<std::string> argv, const std::string& logName);
    HttpReply _serve(const HttpExchange& exchange) const;

    TempDir _dir;
    TestPki _pki;
    NetnsHolder _hub;
    std::vector<WorldServer> _servers;
    std::unique_ptr<HttpsServer> _service;
    std::unique_ptr<ChildProcess> _site;
    std::atomic<bool> _stopDns{false};
    std::thread _dns;
    mutable std::mutex _dnsMutex;
    std::vector<DnsQuestion> _dnsQuestions;
    std::vector<std::string> _mounts;
};

}  // namespace tovra::test
