#pragma once

// The world of the end-to-end TUN tests, inside the test's own namespaces: this namespace is "the
// machine" (its default route leads to the peer over veth0), the peer namespace is "the internet" with
// an HTTP(S) server (nginx) and a DNS responder (port 53) on 10.200.0.2, .3 and .4. The engine's DNS
// asks the responder, which gives 10.200.0.2 for every name.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>

#include "engine/engine.h"
#include "tests/support/pki.h"
#include "tests/tun/netns.h"

namespace tovra::test {

inline constexpr int kHttpPort = 18080;
inline constexpr int kHttpsPort = 18443;

// A DNS query for `name` (type A) with id 0x1234.
inline std::string dnsQuery(const std::string& name)
{
    std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto dot = name.find('.', start);
        const auto label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        q += char(label.size());
        q += label;
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    q += std::string("\x00\x00\x01\x00\x01", 5);
    return q;
}

// Sends a datagram to address:port (optionally bound to a device) and waits up to `waitMs` for a reply.
inline std::optional<std::string> udpExchange(const std::string& address, int port,
                                              const std::string& payload, const char* device = nullptr,
                                              int waitMs = 2000)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (device) {
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, socklen_t(std::strlen(device)));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    std::optional<std::string> reply;
    if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        ssize_t(payload.size())) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) == 1) {
            char buf[2048];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n >= 0) {
                reply = std::string(buf, std::size_t(n));
            }
        }
    }
    ::close(fd);
    return reply;
}

// Sends a datagram from a connected socket, as QUIC clients do, and gives the error its receive then
// fails with: 0 for an answer or for nothing within `waitMs`.
inline int connectedUdpError(const std::string& address, int port, int waitMs = 5000)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && ::send(fd, "q", 1, 0) == 1) {
        pollfd p{fd, POLLIN, 0};
        char buf[64];
        if (::poll(&p, 1, waitMs) == 1 && ::recv(fd, buf, sizeof buf, 0) < 0)
            error = errno;
    }
    ::close(fd);
    return error;
}

// The IPv4 address of the first A record of a DNS answer, or empty.
inline std::string firstAddressOf(const std::string& answer)
{
    if (answer.size() < 12 || (std::uint8_t(answer[3]) & 0x0f) != 0 || answer[7] == 0) {
        return {};
    }
    // Question (name + type + class), then the answer: pointer, type, class, ttl, length, data.
    std::size_t pos = 12;
    while (pos < answer.size() && answer[pos] != 0) {
        pos += std::size_t(std::uint8_t(answer[pos])) + 1;
    }
    pos += 5 + 12;
    if (pos + 4 > answer.size()) {
        return {};
    }
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, answer.data() + pos, text, sizeof text);
    return text;
}

class TunLab
{
public:
    TunLab()
        : peer(dir, "10.200.0.1/24", {"10.200.0.2/24", "10.200.0.3/24", "10.200.0.4/24"}),
          pki(makeTestPki(dir.path()))
    {
        PeerNetns::run({"ip", "route", "add", "default", "via", "10.200.0.2"});
        PeerNetns::run({"ip", "-6", "addr", "add", "fd00:200::1/64", "dev", "veth0", "nodad"});
        PeerNetns::run(peer.in({"ip", "-6", "addr", "add", "fd00:200::2/64", "dev", "veth1", "nodad"}));
        PeerNetns::run({"ip", "-6", "route", "add", "default", "via", "fd00:200::2"});
        // Names the engine's resolver knows (a private /etc/hosts in the test's own mount namespace).
        writeFile(dir / "hosts", "127.0.0.1 localhost\n10.200.0.2 web.test peer.test blocked.test\n");
        writeFile(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
        mountOver(dir / "hosts", "/etc/hosts");
        mountOver(dir / "resolv.conf", "/etc/resolv.conf");

        // nginx's workers run as an unprivileged user: they must be able to read the files.
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        std::filesystem::create_directories(dir / "www");
        std::filesystem::create_directories(dir / "logs");
        std::filesystem::create_directories(dir / "tmp");
        writeFile(dir / "www" / "hello.txt", "hello through the tunnel\n");
        writeFile(dir / "nginx.conf", nginxConfig());
        nginx.emplace(
            peer.in({"nginx", "-e", (dir / "logs" / "error.log").string(), "-p", dir.path().string(), "-c",
                     (dir / "nginx.conf").string(), "-g", "daemon off;"}),
            dir / "nginx.log");
        startDnsResponder();
        for (int i = 0; i < 300 && !serverUp(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ~TunLab()
    {
        _stopDns = true;
        if (_dns.joinable()) {
            _dns.join();
        }
        nginx.reset();
        ::umount("/etc/hosts");
        ::umount("/etc/resolv.conf");
    }

    RunResult curl(std::vector<std::string> args) const
    {
        std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "--max-time", "10"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv);
    }

    std::string httpsArgsCa() const { return pki.caCert.string(); }

    // Points the machine's resolver (glibc, for curl) at `address`, e.g. the adapter's DNS address.
    void useResolver(const std::string& address) const
    {
        writeFile(dir / "resolv.conf", "nameserver " + address + "\noptions timeout:1 attempts:1\n");
    }

    // The addresses the DNS responder got queries from, in order.
    std::vector<std::string> dnsClients() const
    {
        std::lock_guard lock(_dnsMutex);
        return _dnsClients;
    }

    TempDir dir;
    PeerNetns peer;
    TestPki pki;
    std::optional<ChildProcess> nginx;

private:
    static void mountOver(const std::filesystem::path& file, const char* target)
    {
        ASSERT_EQ(::mount(file.c_str(), target, nullptr, MS_BIND, nullptr), 0)
            << target << ": " << std::strerror(errno);
    }

    bool serverUp() const
    {
        return runProgram(peer.in({"curl", "-s", "-o", "/dev/null",
                                   "http://10.200.0.2:" + std::to_string(kHttpPort) + "/hello.txt"}))
                   .status == 0;
    }

    std::string nginxConfig() const
    {
        const std::string d = dir.path().string();
        return "worker_processes 2;\npid " + d + "/nginx.pid;\nerror_log " + d + "/logs/error.log warn;\n" +
               "events { worker_connections 1024; }\nhttp {\n  access_log off;\n" +
               "  client_body_temp_path " + d + "/tmp/body;\n  proxy_temp_path " + d + "/tmp/proxy;\n" +
               "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n  uwsgi_temp_path " + d + "/tmp/uwsgi;\n" +
               "  scgi_temp_path " + d + "/tmp/scgi;\n  sendfile on; tcp_nopush on;\n" +
               "  types { text/plain txt; application/octet-stream bin; }\n  server {\n" + "    listen " +
               std::to_string(kHttpPort) + ";\n    listen [::]:" + std::to_string(kHttpPort) + ";\n" +
               "    listen " + std::to_string(kHttpsPort) + " ssl;\n" +
               "    server_name peer.test web.test;\n" + "    ssl_certificate " + pki.fullChain.string() +
               ";\n    ssl_certificate_key " + pki.serverKey.string() + ";\n    root " + d + "/www;\n" +
               "    location = /ip { default_type text/plain; return 200 \"$remote_addr\\n\"; }\n  }\n}\n";
    }

    // Answers every query for any name with 10.200.0.2 (a stand-in for an outside resolver).
    void startDnsResponder()
    {
        const int fd = peer.socketIn(AF_INET, SOCK_DGRAM);
        ASSERT_GE(fd, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        _dns = std::thread([this, fd] {
            while (!_stopDns) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) != 1) {
                    continue;
                }
                char buf[512];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 12) {
                    continue;
                }
                char client[INET_ADDRSTRLEN];
                ::inet_ntop(AF_INET, &from.sin_addr, client, sizeof client);
                {
                    std::lock_guard lock(_dnsMutex);
                    _dnsClients.push_back(client);
                }
                std::string answer(buf, std::size_t(n));
                answer[2] = char(0x81);
                answer[3] = char(0x80);
                answer[7] = 1;
                answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\xc8\x00\x02", 16);
                ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
            ::close(fd);
        });
    }

    std::atomic<bool> _stopDns{false};
    std::thread _dns;
    mutable std::mutex _dnsMutex;
    std::vector<std::string> _dnsClients;
};

// What the tests vary in the tunnel configuration: `rules` (JSON text of the rules list), `proxy` (the
// JSON of the first outbound), more inbounds after the TUN one (each with a leading comma), the routes,
// leak blocking and DNS addresses of the adapter.
struct TunOptions
{
    std::string rules = "[]";
    std::string proxy = R"({"tag":"proxy","protocol":"freedom"})";
    std::string moreInbounds = "";
    std::string routes = R"(["0.0.0.0/0"])";
    std::string blockLeak = R"(["dns","misconfigtun"])";
    std::string adapterDns = R"(["1.1.1.1"])";
};

// The tunnel configuration as the app writes it (adapted for the platform).
inline std::string tunConfig(const TunOptions& o)
{
    return R"({"log":{"loglevel":"warning"},"dns":{"servers":["10.200.0.2"]},"inbounds":[{"tag":"tun","protocol":"tun","port":0,
"settings":{"name":"Tovra","desc":"Tovra VPN","mtu":1500,"gateway":["172.19.0.1/30"],"dns":)" +
           o.adapterDns + R"(,"autoSystemRoutingTable":)" + o.routes + R"(,"autoSystemWfpBlockLeak":)" +
           o.blockLeak + R"(},
"sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":false}})" +
           o.moreInbounds + R"(],
"outbounds":[)" +
           o.proxy +
           R"(,{"tag":"direct","protocol":"freedom","settings":{"domainStrategy":"UseIPv4v6"}},
{"tag":"block","protocol":"blackhole"}],"routing":{"domainStrategy":"AsIs","rules":)" +
           o.rules + "}}";
}

// After the engine closed: no adapter, policy rule, route table or nftables table of ours is left.
inline void expectNothingOfOursLeft()
{
    EXPECT_NE(runProgram({"ip", "link", "show", "Tovra"}).status, 0) << "adapter still there";
    EXPECT_EQ(runProgram({"ip", "-4", "rule"}).output.find("29792"), std::string::npos);
    EXPECT_EQ(runProgram({"ip", "-6", "rule"}).output.find("29792"), std::string::npos);
    EXPECT_EQ(runProgram({"ip", "route", "show", "table", "29792"}).output, "");
    EXPECT_NE(runProgram({"nft", "list", "table", "inet", "tovra"}).status, 0)
        << "nftables table still there";
}

// A started engine instance, closed with the object.
class RunningEngine
{
public:
    explicit RunningEngine(const std::string& config)
    {
        auto loaded = engine::loadConfig(config);
        if (!loaded) {
            error = "load: " + loaded.error();
            return;
        }
        auto created = engine::createInstance(loaded.value());
        if (!created) {
            error = "create: " + created.error();
            return;
        }
        instance = created.value();
        error = engine::startInstance(*instance);
    }
    ~RunningEngine() { close(); }
    void close()
    {
        if (instance) {
            engine::closeInstance(*instance);
            instance.reset();
        }
    }

    std::shared_ptr<engine::Instance> instance;
    std::string error;
};

}  // namespace tovra::test
