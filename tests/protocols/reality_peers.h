#pragma once

// The REALITY server of the tests: the Xray server kept beside the project (../shared/peers/xray, or
// beside the folder of worktrees), run as a server only, with nginx as its TLS 1.3 target ("dest.test")
// and a plain site (/index.txt, a 16 MiB /blob) behind it, the same files over HTTPS (TLS 1.3 only), plus
// a TCP echo server; VLESS over raw TCP, gRPC and xhttp. Absent on a fresh clone: the tests that need it
// skip.

#include <filesystem>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "engine/crypto/digest.h"
#include "tests/protocols/loopback_servers.h"
#include "tests/support/pki.h"
#include "tests/support/process.h"
#include "tests/support/xray_server.h"

namespace tovra::test {

inline constexpr std::size_t kRealityBlobSize = 16 * 1024 * 1024;
inline const char* const kRealityUserId = "d93b5b40-f396-4747-8fd7-2ceacbebb742";
inline const char* const kRealityPublicKey = "yQmD70OVvMNjfYrh3ZyKuuWLvRNXP_R8FPCmrF696U4";
inline const char* const kRealityShortId = "0123456789abcdef";

// VLESS's stream settings for REALITY with this server's key and short id, `settings` on top.
inline nlohmann::json realityStreamSettings(nlohmann::json settings)
{
    nlohmann::json base = {{"serverName", "dest.test"},
                           {"publicKey", kRealityPublicKey},
                           {"shortId", kRealityShortId},
                           {"fingerprint", "chrome"}};
    base.update(settings);
    return {{"network", "tcp"}, {"security", "reality"}, {"realitySettings", base}};
}

class RealityPeers
{
public:
    // Null (with the reason in skipReason) where the server or nginx is missing.
    static RealityPeers* get()
    {
        static std::unique_ptr<RealityPeers> peers = start();
        return peers.get();
    }
    static inline std::string skipReason;

    TempDir dir;
    TestPki pki;
    int destPort = 0;   // nginx, TLS 1.3 + h2: the camouflage target, and a site that is not REALITY
    int sitePort = 0;   // nginx, plain HTTP
    int httpsPort = 0;  // nginx, the plain site's files over TLS 1.3 (HTTP/1.1)
    int realityPort = 0;
    int tlsPort = 0;            // the same server's VLESS over OpenSSL-style TLS, the reference for speed
    int visionRealityPort = 0;  // VLESS with the xtls-rprx-vision flow over REALITY
    int visionTlsPort = 0;      // and over TLS
    // The same server with an ML-DSA-65 key, whose target sends a long chain (the server needs the
    // target's Certificate message to be longer than its own certificate with the signature in it).
    int mldsa65Port = 0;
    int longChainDestPort = 0;
    std::string mldsa65Verify;  // the key's public half, as "mldsa65Verify" takes it
    int grpcPort = 0;           // VLESS over gRPC (service "tunsvc") over REALITY
    int xhttpPort = 0;          // VLESS over xhttp (path "/xh", every mode) over REALITY
    std::string blobSha256;
    EchoServer echo{false};
    std::unique_ptr<ChildProcess> nginx, xray;

    std::string nginxAccessLog() const { return readFile(dir / "nginx-access.log"); }
    std::string xrayAccessLog() const { return readFile(dir / "xray-access.log"); }
    // At "debug": the Vision flow's switch to the raw connection shows as "CopyRawConn".
    std::string xrayErrorLog() const { return readFile(dir / "xray-error.log"); }

private:
    RealityPeers() : pki(makeTestPki(dir.path(), {"dest.test"})) {}

    static std::unique_ptr<RealityPeers> start()
    {
        const auto program = xrayServerProgram();
        if (!program) {
            skipReason = kNoXrayServer;
            return nullptr;
        }
        if (!haveProgram("nginx")) {
            skipReason = "nginx is not installed";
            return nullptr;
        }
        auto p = std::unique_ptr<RealityPeers>(new RealityPeers);
        p->startAll(program->parent_path());
        return p;
    }

    static void replaceAll(std::string& s, const std::string& from, const std::string& to)
    {
        for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    }

    void startAll(const std::filesystem::path& folder)
    {
        namespace fs = std::filesystem;
        const fs::path d = dir.path();
        fs::create_directories(d / "www");
        fs::copy_file(pki.serverCert, d / "dest.crt");
        fs::copy_file(pki.serverKey, d / "dest.key");
        writeFile(d / "www" / "index.txt", "hello through reality\n");
        const std::string blob = [] {
            std::string s(kRealityBlobSize, '\0');
            std::uint64_t x = 0x2545F4914F6CDD1DULL;
            for (auto& c : s) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                c = static_cast<char>(x);
            }
            return s;
        }();
        writeFile(d / "www" / "blob", blob);
        blobSha256 = engine::crypto::toHex(engine::crypto::sha256(engine::crypto::asBytes(blob)));
        // nginx's workers run as another user: let them read the scratch folder.
        fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(d / "dest.key", fs::perms::owner_read | fs::perms::others_read,
                        fs::perm_options::add);

        nginx = startServer(
            "nginx", d / "nginx.log",
            [&] {
                destPort = freePort();
                sitePort = freePort();
                httpsPort = freePort();
                std::string conf = fillTemplate(folder / "nginx-dest.conf", d);
                replaceAll(conf, "127.0.0.1:8443", "127.0.0.1:" + std::to_string(destPort));
                replaceAll(conf, "127.0.0.1:18080", "127.0.0.1:" + std::to_string(sitePort));
                longChainDestPort = freePort();
                conf.insert(conf.rfind('}'), longChainServer(d, longChainDestPort));
                conf.insert(conf.rfind('}'), "  server {\n    listen 127.0.0.1:" + std::to_string(httpsPort) +
                                                 " ssl;\n    ssl_certificate " + (d / "dest.crt").string() +
                                                 ";\n    ssl_certificate_key " + (d / "dest.key").string() +
                                                 ";\n    ssl_protocols TLSv1.3;\n    root " +
                                                 (d / "www").string() + ";\n  }\n");
                writeFile(d / "nginx.conf", conf);
                return std::vector<std::string>{"nginx",      "-e", (d / "nginx-error.log").string(), "-p",
                                                d.string(),   "-c", (d / "nginx.conf").string(),      "-g",
                                                "daemon off;"};
            },
            [&] {
                return std::vector<int>{destPort, sitePort, httpsPort, longChainDestPort};
            });

        xray = startServer(
            "xray", d / "xray.log",
            [&] {
                using nlohmann::json;
                json config = json::parse(readFile(folder / "xray-server.json"));
                json inbound = config["inbounds"][0];  // VLESS over raw TCP with REALITY
                realityPort = freePort();
                inbound["port"] = realityPort;
                inbound["tag"] = "vless-reality";
                inbound["settings"]["clients"][0].erase("flow");
                inbound["streamSettings"]["realitySettings"]["target"] =
                    "127.0.0.1:" + std::to_string(destPort);
                json tls = inbound;
                tlsPort = freePort();
                tls["port"] = tlsPort;
                tls["tag"] = "vless-tls";
                tls["streamSettings"] = {
                    {"network", "raw"},
                    {"security", "tls"},
                    {"tlsSettings",
                     {{"certificates", json::array({{{"certificateFile", pki.fullChain.string()},
                                                     {"keyFile", pki.serverKey.string()}}})}}}};
                const auto overHttp2 = [&](int& port, const std::string& tag, json transport) {
                    json h2 = inbound;
                    h2["port"] = port = freePort();
                    h2["tag"] = tag;
                    h2["streamSettings"].update(transport);
                    return h2;
                };
                const json grpc =
                    overHttp2(grpcPort, "vless-reality-grpc",
                              {{"network", "grpc"}, {"grpcSettings", {{"serviceName", "tunsvc"}}}});
                const json xhttp = overHttp2(xhttpPort, "vless-reality-xhttp",
                                             {{"network", "xhttp"}, {"xhttpSettings", {{"path", "/xh"}}}});
                json mldsa65;
                for (const json& candidate : config["inbounds"])
                    if (candidate.contains(json::json_pointer("/streamSettings/realitySettings/mldsa65Seed")))
                        mldsa65 = candidate;
                mldsa65Port = freePort();
                mldsa65["port"] = mldsa65Port;
                mldsa65["settings"]["clients"][0].erase("flow");
                mldsa65["streamSettings"]["realitySettings"]["target"] =
                    "127.0.0.1:" + std::to_string(longChainDestPort);
                mldsa65Verify =
                    publicHalf(folder / "xray", mldsa65["streamSettings"]["realitySettings"]["mldsa65Seed"]);
                json visionReality = config["inbounds"][0];
                visionRealityPort = freePort();
                visionReality["port"] = visionRealityPort;
                visionReality["streamSettings"]["realitySettings"]["target"] =
                    inbound["streamSettings"]["realitySettings"]["target"];
                json visionTls = tls;
                visionTlsPort = freePort();
                visionTls["port"] = visionTlsPort;
                visionTls["tag"] = "vless-tls-vision";
                visionTls["settings"]["clients"][0]["flow"] = "xtls-rprx-vision";
                config["inbounds"] =
                    json::array({inbound, tls, visionReality, visionTls, mldsa65, grpc, xhttp});
                config["log"] = {{"loglevel", "debug"},
                                 {"access", (d / "xray-access.log").string()},
                                 {"error", (d / "xray-error.log").string()}};
                // Close each side as soon as the other has: the tests read to the end of the stream.
                config["policy"] = {{"levels", {{"0", {{"uplinkOnly", 0}, {"downlinkOnly", 0}}}}}};
                writeFile(d / "xray.json", config.dump(1));
                return std::vector<std::string>{(folder / "xray").string(), "run", "-c",
                                                (d / "xray.json").string()};
            },
            [&] {
                return std::vector<int>{realityPort, tlsPort,  visionRealityPort, visionTlsPort,
                                        mldsa65Port, grpcPort, xhttpPort};
            });
    }

    // dest.test again, its chain padded with copies of the CA to some 6 KB.
    std::string longChainServer(const std::filesystem::path& d, int port)
    {
        std::string chain = readFile(pki.serverCert);
        for (int i = 0; i < 16; ++i)
            chain += readFile(pki.caCert);
        writeFile(d / "dest-long.crt", chain);
        return "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
               " ssl http2;\n    server_name dest.test;\n    ssl_certificate " +
               (d / "dest-long.crt").string() + ";\n    ssl_certificate_key " + (d / "dest.key").string() +
               ";\n    ssl_protocols TLSv1.3;\n    location / { return 200 \"camouflage-dest-site\\n\"; }\n  "
               "}\n";
    }

    // The "Verify" line of the server's own key tool for the seed.
    static std::string publicHalf(const std::filesystem::path& xray, const std::string& seed)
    {
        const RunResult run = runProgram({xray.string(), "mldsa65", "-i", seed});
        const auto at = run.output.find("Verify: ");
        if (run.status != 0 || at == std::string::npos)
            throw std::runtime_error("xray mldsa65: " + run.output);
        const auto end = run.output.find_first_of("\r\n", at);
        return run.output.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
    }
};

}  // namespace tovra::test
