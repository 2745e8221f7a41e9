#pragma once

// The Xray server kept beside the project (../shared/peers/xray, or beside the folder of worktrees), run
// as a server only, once per test program, with the inbounds the tests here use. Absent on a fresh
// clone: the tests that need it skip.

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "tests/protocols/peers.h"
#include "tests/support/xray_server.h"

namespace tovra::test {

inline const char* const kXrayVmessId = "d93b5b40-f396-4747-8fd7-2ceacbebb742";

class XrayPeer
{
public:
    // Null where the program is missing.
    static XrayPeer* get(const Peers& peers)
    {
        static std::unique_ptr<XrayPeer> xray = start(peers);
        return xray.get();
    }

    std::map<std::string, int> ports;  // inbound tag → port
    std::unique_ptr<ChildProcess> process;

private:
    static std::unique_ptr<XrayPeer> start(const Peers& peers)
    {
        const auto program = xrayServerProgram();
        if (!program)
            return nullptr;
        auto x = std::make_unique<XrayPeer>();
        const auto dir = peers.dir.path();
        x->process = startServer(
            "xray", dir / "xray.log",
            [&] {
                using nlohmann::json;
                const json user = {{"id", kXrayVmessId}};
                const json tls = {
                    {"certificates", json::array({{{"certificateFile", peers.pki.fullChain.string()},
                                                   {"keyFile", peers.pki.serverKey.string()}}})}};
                json inbounds = json::array({
                    {{"tag", "vmess-tcp"},
                     {"protocol", "vmess"},
                     {"settings", {{"clients", json::array({user})}}}},
                    {{"tag", "trojan-tls"},
                     {"protocol", "trojan"},
                     {"settings", {{"clients", json::array({{{"password", kTrojanPassword}}})}}},
                     {"streamSettings", {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls}}}},
                    {{"tag", "vmess-kcp"},
                     {"protocol", "vmess"},
                     {"settings", {{"clients", json::array({user})}}},
                     {"streamSettings",
                      {{"network", "kcp"},
                       {"kcpSettings", {{"uplinkCapacity", 100}, {"downlinkCapacity", 100}}}}}},
                });
                for (auto& inbound : inbounds) {
                    inbound["listen"] = "127.0.0.1";
                    inbound["port"] = x->ports[inbound["tag"]] = freePort();
                }
                const json config = {
                    {"log", {{"loglevel", "warning"}}},
                    {"inbounds", inbounds},
                    // Its freedom refuses loopback targets unless told otherwise.
                    {"outbounds",
                     json::array({{{"protocol", "freedom"},
                                   {"settings",
                                    {{"finalRules",
                                      json::array({{{"action", "allow"}, {"ip", {"127.0.0.0/8"}}}})}}}}})}};
                writeFile(dir / "xray.json", config.dump(1));
                return std::vector<std::string>{program->string(), "run", "-c", (dir / "xray.json").string()};
            },
            [&] {
                return std::vector<int>{x->ports.at("vmess-tcp"), x->ports.at("trojan-tls")};
            });
        return x;
    }
};

}  // namespace tovra::test
