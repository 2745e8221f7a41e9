#pragma once

// The Hysteria 2 server of the Xray build kept beside the project (../shared/peers/xray, or beside the
// folder of worktrees), run as a server only: one inbound without and one with Salamander, both with
// the test PKI's certificate. Absent on a fresh clone: the tests that need it skip.

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "tests/protocols/interop_outbounds.h"

namespace tovra::test {

inline const char* const kHy2Auth = "hy2-secret";
inline const char* const kHy2Obfs = "obfs-secret";

inline std::optional<std::filesystem::path> xrayServerProgram()
{
    const auto root = std::filesystem::path(TOVRA_PROTOCOL_TESTS_DIR).parent_path().parent_path();
    for (const auto& base : {root.parent_path(), root.parent_path().parent_path()})
        if (const auto p = base / "shared" / "peers" / "xray" / "xray"; std::filesystem::exists(p))
            return p;
    return std::nullopt;
}

class HysteriaServer
{
public:
    // Null where the program is missing. `name` keeps the files of several servers apart.
    static std::unique_ptr<HysteriaServer> start(const Peers& peers, const std::string& name)
    {
        const auto program = xrayServerProgram();
        if (!program)
            return nullptr;
        auto server = std::unique_ptr<HysteriaServer>(new HysteriaServer);
        server->_dir = peers.dir.path();
        server->_name = name;
        server->process = startServer(
            name, server->_dir / (name + ".log"),
            [&] {
                server->port = freePort(true);
                server->salamanderPort = freePort(true);
                server->readyPort = freePort();
                server->_argv = {program->string(), "run", "-c", server->writeConfig(peers).string()};
                return server->_argv;
            },
            [&] { return std::vector<int>{server->readyPort}; });
        return server;
    }

    // Kills the server at once, as a crash would.
    void kill() { process.reset(); }
    // Starts it again on the same ports.
    void restart()
    {
        process = std::make_unique<ChildProcess>(_argv, _dir / (_name + ".log"));
        if (!waitForTcpPort(readyPort))
            throw std::runtime_error("xray did not come back: " + process->log());
    }

    int port = 0;            // Hysteria 2
    int salamanderPort = 0;  // Hysteria 2 with Salamander
    int readyPort = 0;       // a TCP inbound that shows the server has bound its ports
    std::unique_ptr<ChildProcess> process;

private:
    HysteriaServer() = default;

    std::filesystem::path writeConfig(const Peers& peers) const
    {
        using nlohmann::json;
        const json tls = {{"alpn", {"h3"}},
                          {"certificates", json::array({{{"certificateFile", peers.pki.fullChain.string()},
                                                         {"keyFile", peers.pki.serverKey.string()}}})}};
        const auto hysteria = [&](int p, json finalmask) {
            json stream = {{"network", "hysteria"}, {"hysteriaSettings", {{"version", 2}}}, {"security", "tls"},
                           {"tlsSettings", tls}};
            if (!finalmask.is_null())
                stream["finalmask"] = std::move(finalmask);
            return json{{"listen", "127.0.0.1"},
                        {"port", p},
                        {"protocol", "hysteria"},
                        {"settings", {{"version", 2}, {"clients", json::array({{{"auth", kHy2Auth}}})}}},
                        {"streamSettings", std::move(stream)}};
        };
        const json salamander = {
            {"udp", json::array({{{"type", "salamander"}, {"settings", {{"password", kHy2Obfs}}}}})}};
        const json config = {
            {"log", {{"loglevel", "warning"}}},
            {"inbounds", json::array({hysteria(port, nullptr), hysteria(salamanderPort, salamander),
                                      {{"listen", "127.0.0.1"},
                                       {"port", readyPort},
                                       {"protocol", "dokodemo-door"},
                                       {"settings", {{"address", "127.0.0.1"}, {"port", 9}}}}})},
            // Its freedom refuses loopback targets unless told otherwise.
            {"outbounds", json::array({{{"protocol", "freedom"},
                                        {"settings", {{"finalRules", json::array({{{"action", "allow"},
                                                                                   {"ip", {"127.0.0.0/8"}}}})}}}}})}};
        const auto file = _dir / (_name + ".json");
        writeFile(file, config.dump(1));
        return file;
    }

    std::filesystem::path _dir;
    std::string _name;
    std::vector<std::string> _argv;
};

}  // namespace tovra::test
