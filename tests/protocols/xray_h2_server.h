#pragma once

// The Xray server kept beside the project (../shared/peers/xray, or beside the folder of worktrees), run
// as a server only, with gRPC and xhttp inbounds (TLS with the test PKI, and plain HTTP/1.1) for VLESS,
// VMess and Trojan, plus the plain TCP inbounds they are measured against. xhttp's padding and post
// limits are the format's defaults except on the "-small-posts" inbound. Absent on a fresh clone: the
// tests that need it skip.

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "tests/protocols/peers.h"
#include "tests/support/xray_server.h"

namespace tovra::test {

inline const char* const kXrayUserId = "d93b5b40-f396-4747-8fd7-2ceacbebb742";
inline const char* const kXhttpPadding = "200-400";  // what the "-small-posts" inbound accepts
inline const int kXhttpServerMaxPost = 1000000;
inline const char* const kXrayOutgoingAddress = "127.0.0.2";  // where its connections come from
inline const int kXhttpSmallPost = 64 * 1024;                 // of the "-small-posts" inbound

class XrayH2Server
{
public:
    // Null where the program is missing.
    static XrayH2Server* get(const Peers& peers)
    {
        static std::unique_ptr<XrayH2Server> xray = start(peers);
        return xray.get();
    }

    std::map<std::string, int> ports;  // inbound tag → port
    std::unique_ptr<ChildProcess> process;

private:
    static std::unique_ptr<XrayH2Server> start(const Peers& peers)
    {
        const auto program = xrayServerProgram();
        if (!program)
            return nullptr;
        auto x = std::make_unique<XrayH2Server>();
        const auto dir = peers.dir.path();
        x->process = startServer(
            "xray-h2", dir / "xray-h2.log",
            [&] {
                using nlohmann::json;
                const json tls = {
                    {"alpn", {"h2", "http/1.1"}},
                    {"certificates", json::array({{{"certificateFile", peers.pki.fullChain.string()},
                                                   {"keyFile", peers.pki.serverKey.string()}}})}};
                const json users = {
                    {"vless", {{"clients", json::array({{{"id", kXrayUserId}}})}, {"decryption", "none"}}},
                    {"vmess", {{"clients", json::array({{{"id", kXrayUserId}}})}}},
                    {"trojan", {{"clients", json::array({{{"password", kTrojanPassword}}})}}}};
                const json grpc = {{"network", "grpc"}, {"grpcSettings", {{"serviceName", "tunsvc"}}}};
                const json xhttp = {
                    {"network", "xhttp"},
                    {"xhttpSettings",
                     {{"path", "/xh"}, {"mode", "auto"}, {"scMaxEachPostBytes", kXhttpServerMaxPost}}}};
                json inbounds = json::array();
                const auto add = [&](const std::string& tag, const std::string& protocol, json stream,
                                     bool secured) {
                    if (secured) {
                        stream["security"] = "tls";
                        stream["tlsSettings"] = tls;
                    }
                    inbounds.push_back({{"tag", tag},
                                        {"listen", "127.0.0.1"},
                                        {"port", x->ports[tag] = freePort()},
                                        {"protocol", protocol},
                                        {"settings", users[protocol]},
                                        {"streamSettings", stream}});
                };
                for (const std::string protocol : {"vless", "vmess", "trojan"}) {
                    add(protocol + "-grpc", protocol, grpc, true);
                    add(protocol + "-xhttp", protocol, xhttp, true);
                    add(protocol + "-tcp", protocol, {{"network", "tcp"}}, protocol == "trojan");
                }
                add("vless-grpc-plain", "vless", grpc, false);
                add("vless-xhttp-plain", "vless", xhttp, false);
                add("vless-tcp-tls", "vless", {{"network", "tcp"}}, true);
                json smallPosts = xhttp;
                smallPosts["xhttpSettings"]["scMaxEachPostBytes"] = kXhttpSmallPost;
                smallPosts["xhttpSettings"]["xPaddingBytes"] = kXhttpPadding;
                add("vless-xhttp-small-posts", "vless", smallPosts, false);
                const json config = {
                    {"log", {{"loglevel", "warning"}}},
                    // No grace period after one side ends: a session ends as soon as both have.
                    {"policy", {{"levels", {{"0", {{"uplinkOnly", 0}, {"downlinkOnly", 0}}}}}}},
                    {"inbounds", inbounds},
                    // Its freedom refuses loopback targets unless told otherwise.
                    {"outbounds",
                     json::array({{{"protocol", "freedom"},
                                   {"sendThrough", kXrayOutgoingAddress},
                                   {"settings",
                                    {{"finalRules",
                                      json::array({{{"action", "allow"}, {"ip", {"127.0.0.0/8"}}}})}}}}})}};
                writeFile(dir / "xray-h2.json", config.dump(1));
                return std::vector<std::string>{program->string(), "run", "-c",
                                                (dir / "xray-h2.json").string()};
            },
            [&] {
                std::vector<int> all;
                for (const auto& [tag, port] : x->ports)
                    all.push_back(port);
                return all;
            });
        return x;
    }
};

}  // namespace tovra::test
