#pragma once

// A real shadowsocks-libev server in the lab's peer namespace: it listens on 10.200.0.3 and dials the
// sites from 10.200.0.4, so a site that sees 10.200.0.4 was reached through it (the machine itself is
// 10.200.0.1). Its verbose log names every destination it connected to; names it resolves with the
// lab's DNS responder.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/tun/tun_lab.h"

namespace tovra::test {

inline constexpr const char* kSsAddress = "10.200.0.3";
inline constexpr const char* kSsDialsFrom = "10.200.0.4";
inline constexpr int kSsPort = 18388;

class ShadowsocksPeer
{
public:
    static bool installed() { return haveProgram("ss-server"); }

    ShadowsocksPeer(const TunLab& lab, const std::string& method)
        : _method(method), _logPath(lab.dir / "ss-server.log")
    {
        const nlohmann::json config = {
            {"server", kSsAddress},  {"server_port", kSsPort},        {"password", kPassword},
            {"method", method},      {"local_address", kSsDialsFrom}, {"timeout", 60},
            {"mode", "tcp_and_udp"}, {"nameserver", "10.200.0.2"},    {"fast_open", false}};
        writeFile(lab.dir / "ss-server.json", config.dump());
        _process.emplace(lab.peer.in({"ss-server", "-v", "-c", (lab.dir / "ss-server.json").string()}),
                         _logPath);
        _ready = waitForTcpPort(kSsAddress, kSsPort);
    }

    bool ready() const { return _ready; }
    pid_t pid() const { return _process->pid(); }
    std::string log() const { return readFile(_logPath); }

    // The engine's outbound to this server.
    std::string outbound(const std::string& tag = "proxy") const
    {
        const nlohmann::json server = {
            {"address", kSsAddress}, {"port", kSsPort}, {"method", _method}, {"password", kPassword}};
        return nlohmann::json{{"tag", tag},
                              {"protocol", "shadowsocks"},
                              {"settings", {{"servers", nlohmann::json::array({server})}}}}
            .dump();
    }

private:
    static constexpr const char* kPassword = "tun-lab-password";

    std::string _method;
    std::filesystem::path _logPath;
    std::optional<ChildProcess> _process;
    bool _ready = false;
};

}  // namespace tovra::test
