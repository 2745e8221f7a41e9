#include "tests/support/hysteria_server.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tovra::test {

std::unique_ptr<HysteriaServer> HysteriaServer::start(const std::filesystem::path& dir, const TestPki& pki,
                                                      const std::string& name)
{
    const auto program = xrayServerProgram();
    if (!program)
        return nullptr;
    auto server = std::unique_ptr<HysteriaServer>(new HysteriaServer);
    server->_dir = dir;
    server->_name = name;
    server->process = startServer(
        name, dir / (name + ".log"),
        [&] {
            server->port = freePort();
            server->salamanderPort = freePort();
            server->readyPort = freePort();
            server->_argv = {program->string(), "run", "-c", server->writeConfig(pki).string()};
            return server->_argv;
        },
        [&] { return std::vector<int>{server->readyPort}; });
    return server;
}

void HysteriaServer::restart()
{
    process = std::make_unique<ChildProcess>(_argv, _dir / (_name + ".log"));
    if (!waitForTcpPort(readyPort))
        throw std::runtime_error("xray did not come back: " + process->log());
}

std::filesystem::path HysteriaServer::writeConfig(const TestPki& pki) const
{
    using nlohmann::json;
    const json tls = {{"alpn", {"h3"}},
                      {"certificates", json::array({{{"certificateFile", pki.fullChain.string()},
                                                     {"keyFile", pki.serverKey.string()}}})}};
    const auto hysteria = [&](int p, json finalmask) {
        json stream = {{"network", "hysteria"},
                       {"hysteriaSettings", {{"version", 2}}},
                       {"security", "tls"},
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
        {"inbounds", json::array({hysteria(port, nullptr),
                                  hysteria(salamanderPort, salamander),
                                  {{"listen", "127.0.0.1"},
                                   {"port", readyPort},
                                   {"protocol", "dokodemo-door"},
                                   {"settings", {{"address", "127.0.0.1"}, {"port", 9}}}}})},
        // Its freedom refuses loopback targets unless told otherwise.
        {"outbounds",
         json::array({{{"protocol", "freedom"},
                       {"settings",
                        {{"finalRules", json::array({{{"action", "allow"}, {"ip", {"127.0.0.0/8"}}}})}}}}})}};
    const auto file = _dir / (_name + ".json");
    writeFile(file, config.dump(1));
    return file;
}

void redirectUdpPorts(int first, int count, int listener)
{
    const auto nft = [](const std::string& command) {
        const auto r = runProgram({"nft", command});
        if (r.status != 0)
            throw std::runtime_error("nft " + command + ": " + r.output);
    };
    nft("add table ip hop");
    nft("add chain ip hop out { type nat hook output priority -100 ; }");
    for (int p = first; p < first + count; ++p)
        nft("add rule ip hop out ip daddr 127.0.0.1 udp dport " + std::to_string(p) +
            " counter redirect to :" + std::to_string(listener));
}

int redirectedPortsUsed()
{
    const auto rules = runProgram({"nft", "list", "chain", "ip", "hop", "out"}).output;
    int used = 0;
    for (auto at = rules.find("counter packets "); at != std::string::npos;
         at = rules.find("counter packets ", at + 1))
        used += rules.compare(at + 16, 2, "0 ") != 0;
    return used;
}

}  // namespace tovra::test
