#pragma once

// The real servers of the interoperability tests, started once per test program on free loopback ports:
// nginx (the origin: /blob is 64 MiB of random bytes, /medium its first MiB), TCP and UDP echo servers,
// ss-server for aes-256-gcm, chacha20-ietf-poly1305 and xchacha20-ietf-poly1305 (libsodium's cipher),
// trojan, and one v2ray with the inbounds of
// tests/peers/v2ray-server.json that the tests use. The test PKI's CA is what the engine verifies against.

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/crypto/digest.h"
#include "tests/protocols/loopback_servers.h"
#include "tests/support/pki.h"
#include "tests/support/process.h"

namespace tovra::test {

inline constexpr std::size_t kBlobSize = 64 * 1024 * 1024;
inline constexpr std::size_t kMediumSize = 1024 * 1024;
inline const char* const kSsPassword = "test-password-123";
inline const char* const kTrojanPassword = "trojan-pass-1";
inline const char* const kVmessId = "b831381d-6324-4d53-ad4f-8cda48b30811";
inline const char* const kVlessId = "27848739-7e62-4138-9fd3-098a63964b6b";

class Peers
{
public:
    // Null (with the reason in skipReason) when a peer program is missing here.
    static Peers* get()
    {
        static std::unique_ptr<Peers> peers = start();
        return peers.get();
    }
    static inline std::string skipReason;

    TempDir dir;
    TestPki pki;
    int httpPort = 0;
    std::string blobSha256;
    std::string mediumSha256;  // /medium: the first MiB of the blob
    EchoServer tcpEcho{false};
    EchoServer udpEcho{true};
    std::map<std::string, int> ssPorts;  // method → port
    int trojanPort = 0;
    std::map<std::string, int> v2rayPorts;  // inbound tag → port
    std::vector<std::unique_ptr<ChildProcess>> processes;

private:
    int port()
    {
        for (;;) {
            const int p = freePort();
            if (_used.insert(p).second)
                return p;
        }
    }

    static std::unique_ptr<Peers> start()
    {
        for (const char* program : {"nginx", "ss-server", "trojan", "v2ray"})
            if (!haveProgram(program)) {
                skipReason = std::string(program) + " is not installed";
                return nullptr;
            }
        auto p = std::unique_ptr<Peers>(new Peers);
        p->startAll();
        return p;
    }

    Peers() : pki(makeTestPki(dir.path())) {}

    void launch(const std::string& name, const std::function<std::vector<std::string>()>& configure,
                const std::function<std::vector<int>()>& listening)
    {
        processes.push_back(startServer(name, dir / (name + ".log"), configure, listening));
    }

    void startAll()
    {
        namespace fs = std::filesystem;
        const fs::path d = dir.path();
        for (const char* sub : {"www", "logs", "tmp"})
            fs::create_directories(d / sub);
        const std::string blob = [] {
            std::string s(kBlobSize, '\0');
            std::uint64_t x = 0x9E3779B97F4A7C15ULL;
            for (auto& c : s) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                c = static_cast<char>(x);
            }
            return s;
        }();
        writeFile(d / "www" / "blob", blob);
        writeFile(d / "www" / "index.txt", "hello through the proxy\n");
        blobSha256 = sha256(blob);
        writeFile(d / "www" / "medium", blob.substr(0, kMediumSize));
        mediumSha256 = sha256(blob.substr(0, kMediumSize));
        // nginx's workers run as another user: let them read the scratch folder.
        fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);

        launch(
            "nginx",
            [&] {
                httpPort = port();
                std::string nginx = fillTemplate(fs::path(TOVRA_PEERS_DIR) / "nginx.conf", d);
                replaceAll(nginx, "18081", std::to_string(httpPort));
                replaceAll(nginx, "18444", std::to_string(port()));
                writeFile(d / "nginx.conf", nginx);
                return std::vector<std::string>{"nginx",      "-e", (d / "logs/nginx.err").string(), "-p",
                                                d.string(),   "-c", (d / "nginx.conf").string(),     "-g",
                                                "daemon off;"};
            },
            [&] { return std::vector<int>{httpPort}; });

        for (const std::string method :
             {"aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
            launch(
                "ss-" + method,
                [&] {
                    const int p = ssPorts[method] = port();
                    const nlohmann::json ss = {{"server", "127.0.0.1"},   {"server_port", p},
                                               {"password", kSsPassword}, {"method", method},
                                               {"timeout", 60},           {"mode", "tcp_and_udp"},
                                               {"fast_open", false}};
                    const auto file = d / ("ss-" + method + ".json");
                    writeFile(file, ss.dump());
                    return std::vector<std::string>{"ss-server", "-c", file.string()};
                },
                [&] { return std::vector<int>{ssPorts[method]}; });
        }

        launch(
            "trojan",
            [&] {
                trojanPort = port();
                auto trojan =
                    nlohmann::json::parse(fillTemplate(fs::path(TOVRA_PEERS_DIR) / "trojan-server.json", d));
                trojan["local_port"] = trojanPort;
                trojan["remote_port"] =
                    port();               // nothing listens: a wrong password ends in a closed connection
                trojan["log_level"] = 2;  // level 1 would log the password
                writeFile(d / "trojan.json", trojan.dump());
                return std::vector<std::string>{"trojan", "-c", (d / "trojan.json").string()};
            },
            [&] { return std::vector<int>{trojanPort}; });

        launch(
            "v2ray",
            [&] {
                auto v2ray =
                    nlohmann::json::parse(fillTemplate(fs::path(TOVRA_PEERS_DIR) / "v2ray-server.json", d));
                const std::set<std::string> wanted = {
                    "in-vmess-tcp",  "in-vmess-ws",  "in-vless-tls", "in-vless-ws",      "in-vless-ws-tls",
                    "in-trojan-tls", "in-ss-aes128", "in-vmess-tls", "in-trojan-ws-tls", "in-vmess-tcp-http"};
                nlohmann::json inbounds = nlohmann::json::array();
                for (auto inbound : v2ray["inbounds"]) {
                    const std::string tag = inbound["tag"];
                    if (!wanted.count(tag))
                        continue;
                    inbound["port"] = v2rayPorts[tag] = port();
                    // Wrong credentials must end the connection, not fall back to a web server.
                    inbound["settings"].erase("fallbacks");
                    inbounds.push_back(inbound);
                }
                v2ray["inbounds"] = inbounds;
                writeFile(d / "v2ray.json", v2ray.dump(1));
                return std::vector<std::string>{"v2ray", "-config", (d / "v2ray.json").string()};
            },
            [&] {
                std::vector<int> ports;
                for (const auto& [tag, p] : v2rayPorts)
                    ports.push_back(p);
                return ports;
            });
    }

    static void replaceAll(std::string& s, const std::string& from, const std::string& to)
    {
        for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    }

    static std::string sha256(const std::string& data)
    {
        return engine::crypto::toHex(engine::crypto::sha256(engine::crypto::asBytes(data)));
    }

    std::set<int> _used;
};

// A fixture with the peers, skipped where they cannot run here.
template <class Base = ::testing::Test>
class WithPeers : public Base
{
protected:
    void SetUp() override
    {
        peers = Peers::get();
        if (!peers)
            GTEST_SKIP() << Peers::skipReason;
    }
    Peers* peers = nullptr;
};

}  // namespace tovra::test
