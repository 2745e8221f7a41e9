#include "tests/host/peers.h"

#include <stdexcept>

#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/host/host_process.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/nginx_paths.h"

namespace tovra::test {

namespace {

std::string nginxConfig(const std::filesystem::path& dir, int port)
{
    const std::string d = dir.string();
    const std::string p = std::to_string(port);
    return std::string(::geteuid() == 0 ? "user root;\n" : "") + "worker_processes 1;\npid " + d +
           "/nginx.pid;\nerror_log " + d +
           "/error.log warn;\nevents { worker_connections 256; }\nhttp {\n"
           "  log_format conn '$connection $remote_addr \"$request\" $status';\n"
           "  access_log " +
           d + "/access.log conn;\n" + nginxScratchPaths(d) +
           "  types { text/plain txt; application/octet-stream bin; }\n"
           "  server {\n"
           "    listen 127.0.0.1:" +
           p +
           " ssl;\n"
           "    server_name localhost;\n"
           "    ssl_certificate " +
           d + "/fullchain.crt;\n    ssl_certificate_key " + d +
           "/server.key;\n"
           "    root " +
           d +
           "/www;\n"
           "    location = /generate_204 { return 204; }\n"
           "    location = /alt/generate_204 { return 204; }\n"
           "    location = /ok/generate_204 { return 200 \"fine\"; }\n"
           "    location = /created/generate_204 { return 201 \"made\"; }\n"
           "    location = /partial/generate_204 { return 206 \"part\"; }\n"
           "    location = /moved/generate_204 { return 302 /generate_204; }\n"
           "    location = /away { return 301 https://127.0.0.1:" +
           p +
           "/ip; }\n"
           "    location = /loop { return 302 /loop; }\n"
           "    location = /ip { default_type text/plain; return 200 \"$remote_addr\"; }\n"
           "    location = /echo { default_type text/plain; add_header X-Multi one; add_header X-Multi two;\n"
           "      return 200 \"token=$http_x_token agent=$http_user_agent auth=$http_authorization\"; }\n"
           "    location = /teapot { return 418 \"short and stout\"; }\n"
           "  }\n}\n";
}

}  // namespace

NginxPeer::NginxPeer() : _pki(makeTestPki(_dir.path()))
{
    for (const auto* sub : {"www", "tmp"})
        std::filesystem::create_directories(_dir / sub);
    writeFile(_dir / "www" / "big.bin", std::string(kBigBody, 'b'));
    writeFile(_dir / "www" / "bytes.txt", std::string("ok \xff\xfe end"));
    _process = startServer(
        "nginx", _dir / "nginx.out",
        [&] {
            _port = freePort();
            writeFile(_dir / "nginx.conf", nginxConfig(_dir.path(), _port));
            return std::vector<std::string>{"nginx",
                                            "-e",
                                            (_dir / "error.log").string(),
                                            "-p",
                                            _dir.path().string(),
                                            "-c",
                                            (_dir / "nginx.conf").string(),
                                            "-g",
                                            "daemon off;"};
        },
        [&] { return std::vector<int>{_port}; });
}

std::string NginxPeer::url(const std::string& path, const std::string& host) const
{
    return "https://" + host + ":" + std::to_string(_port) + path;
}

std::string NginxPeer::accessLog(const std::string& expected) const
{
    // nginx writes the line after the response has gone out.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(expected.empty() ? 100 : 2000);
    for (;;) {
        auto log = readFile(_dir / "access.log");
        if ((!expected.empty() && log.find(expected) != std::string::npos) ||
            std::chrono::steady_clock::now() > deadline)
            return log;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SocksPeer::SocksPeer()
{
    _process = startServer(
        "microsocks", _dir / "microsocks.log",
        [&] {
            _port = freePort();
            return std::vector<std::string>{
                "microsocks", "-i", "127.0.0.1", "-p", std::to_string(_port), "-u",
                kUser,        "-P", kPassword,   "-b", kOutgoingAddress};
        },
        [&] { return std::vector<int>{_port}; });
}

SilentServer::SilentServer()
{
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    _port = bindLoopback(_fd);
    ::listen(_fd, 64);
    // Accepted sockets are held open until the listener goes.
    _acceptor = std::thread([fd = _fd] {
        std::vector<int> held;
        for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;)
            held.push_back(c);
        for (int c : held)
            ::close(c);
    });
}

SilentServer::~SilentServer()
{
    ::shutdown(_fd, SHUT_RDWR);
    ::close(_fd);
    _acceptor.join();
}

namespace {

nlohmann::ordered_json socksOutbound(int port)
{
    return {{"tag", "proxy"},
            {"protocol", "socks"},
            {"settings",
             {{"servers",
               {{{"address", "127.0.0.1"},
                 {"port", port},
                 {"users", {{{"user", SocksPeer::kUser}, {"pass", SocksPeer::kPassword}}}}}}}}}};
}

}  // namespace

std::string tunnelConfig(int socksPeerPort, int inboundPort)
{
    nlohmann::ordered_json config;
    config["log"] = {{"loglevel", "warning"}};
    config["inbounds"] = nlohmann::ordered_json::array();
    if (inboundPort)
        config["inbounds"].push_back({{"tag", "socks-in"},
                                      {"protocol", "socks"},
                                      {"listen", "127.0.0.1"},
                                      {"port", inboundPort},
                                      {"settings", {{"auth", "noauth"}, {"udp", false}}}});
    config["outbounds"] = {{{"tag", "direct"}, {"protocol", "freedom"}}, socksOutbound(socksPeerPort)};
    config["routing"] = {
        {"domainStrategy", "AsIs"},
        {"rules", {{{"type", "field"}, {"domain", {"full:localhost"}}, {"outboundTag", "proxy"}}}}};
    return config.dump();
}

std::string probeConfig(int socksPeerPort)
{
    nlohmann::ordered_json config;
    config["log"] = {{"loglevel", "warning"}};
    config["outbounds"] = {socksOutbound(socksPeerPort), {{"tag", "direct"}, {"protocol", "freedom"}}};
    return config.dump();
}

std::string engineMissing()
{
    static const std::string why = [] {
        RunResult r = runProgram(hostCommand(), "{\"id\":1,\"cmd\":\"start\",\"config\":" +
                                                    nlohmann::json(tunnelConfig(1)).dump() + "}\n");
        if (r.output.find("\"ok\":true") != std::string::npos)
            return std::string();
        return "engine lacks what the test configurations need: " + r.output;
    }();
    return why;
}

}  // namespace tovra::test
