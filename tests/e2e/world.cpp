#include "tests/e2e/world.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDateTime>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace tovra::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServiceAddress = "198.18.100.10";
constexpr const char* kSsPassword = "ss-pass-e2e";
constexpr const char* kTrojanPassword = "trojan-pass-1";                  // tests/peers/trojan-server.json
constexpr const char* kVmessId = "b831381d-6324-4d53-ad4f-8cda48b30811";  // tests/peers/v2ray-server.json
constexpr const char* kVlessId = "27848739-7e62-4138-9fd3-098a63964b6b";

const std::map<std::string, std::string>& names()
{
    static const std::map<std::string, std::string> table = {
        {E2eWorld::kServiceHost, kServiceAddress},
        {E2eWorld::kSiteHost, E2eWorld::kSiteAddress},
        {E2eWorld::kDirectHost, E2eWorld::kDirectAddress},
    };
    return table;
}

void mustRun(const std::vector<std::string>& argv)
{
    const auto r = runProgram(argv);
    if (r.status != 0) {
        std::string command;
        for (const auto& a : argv)
            command += a + " ";
        throw std::runtime_error("world: " + command + "failed: " + r.output);
    }
}

std::string serverAddress(int index)
{
    return "198.18." + std::to_string(index) + ".2";
}

std::string serverAddress6(int index)
{
    return "2001:db8:" + std::to_string(index) + "::2";
}

QByteArray percent(const QString& name)
{
    return QUrl::toPercentEncoding(name);
}

// The name a query asks about and where its question ends, or none for a malformed one.
std::optional<std::pair<std::string, std::size_t>> questionOf(const std::string& query)
{
    std::string name;
    std::size_t pos = 12;
    while (pos < query.size() && query[pos] != 0) {
        const auto length = std::size_t(std::uint8_t(query[pos]));
        if (!name.empty())
            name += '.';
        name += query.substr(pos + 1, length);
        pos += length + 1;
    }
    if (pos + 5 > query.size())
        return std::nullopt;
    return std::pair{name, pos};
}

std::string addressText(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The first A record of an answer, or none.
std::optional<std::string> firstAddress(const std::string& answer)
{
    const auto question = questionOf(answer);
    if (!question)
        return std::nullopt;
    const auto byte = [&](std::size_t at) { return std::size_t(std::uint8_t(answer[at])); };
    std::size_t pos = question->second + 5;
    for (std::size_t record = 0; record < byte(6) * 256 + byte(7); ++record) {
        while (pos < answer.size() && byte(pos) != 0 && byte(pos) < 0xc0)
            pos += byte(pos) + 1;
        pos += pos < answer.size() && byte(pos) >= 0xc0 ? 2 : 1;
        if (pos + 10 > answer.size())
            return std::nullopt;
        const std::size_t type = byte(pos) * 256 + byte(pos + 1);
        const std::size_t length = byte(pos + 8) * 256 + byte(pos + 9);
        pos += 10;
        if (pos + length > answer.size())
            return std::nullopt;
        if (type == 1 && length == 4) {
            in_addr found{};
            std::memcpy(&found, answer.data() + pos, 4);
            return addressText(found);
        }
        pos += length;
    }
    return std::nullopt;
}

// The answer to a query: the world's address for a known name (type A; no other records), "no such
// name" otherwise. Only the question is echoed (an EDNS record of the query is dropped).
std::string dnsAnswer(const std::string& query)
{
    const auto question = questionOf(query);
    if (!question)
        return {};
    const auto& [name, pos] = *question;
    const std::size_t questionEnd = pos + 5;
    const bool typeA = query[pos + 1] == 0 && query[pos + 2] == 1;
    std::string answer = query.substr(0, questionEnd);
    answer.replace(2, 10, std::string("\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    const auto known = names().find(name);
    if (known == names().end()) {
        answer[3] = char(0x83);
        return answer;
    }
    if (!typeA)
        return answer;
    answer[7] = 1;
    in_addr address{};
    ::inet_pton(AF_INET, known->second.c_str(), &address);
    answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
    answer += std::string(reinterpret_cast<const char*>(&address), 4);
    return answer;
}

}  // namespace

std::string networkSnapshot()
{
    std::string out;
    for (const auto& argv :
         std::vector<std::vector<std::string>>{{"sh", "-c", "ip -o link show | cut -d' ' -f2"},
                                               {"ip", "-o", "addr", "show"},
                                               {"ip", "route", "show", "table", "all"},
                                               {"ip", "-6", "route", "show", "table", "all"},
                                               {"ip", "rule", "show"},
                                               {"ip", "-6", "rule", "show"},
                                               {"nft", "list", "ruleset"}}) {
        out += "$ " + argv.back() + "\n";
        const std::string text = runProgram(argv).output;
        for (std::size_t pos = 0; pos < text.size();) {
            const auto end = std::min(text.find('\n', pos), text.size());
            const std::string line = text.substr(pos, end - pos);
            if (line.find("fe80") == std::string::npos && line.find("ff00::/8") == std::string::npos)
                out += line + "\n";
            pos = end + 1;
        }
    }
    return out;
}

std::string E2eWorld::diagnostics() const
{
    const auto logs = dir() / "local" / "Tovra VPN";
    std::string out =
        "--- app.log\n" + readFile(logs / "app.log") + "--- xray.log\n" + readFile(logs / "xray.log");
    for (const char* server : {"ss.log", "trojan.log", "vmess.log", "vless.log"})
        out += std::string("--- ") + server + "\n" + readFile(dir() / server);
    return out;
}

std::optional<std::string> E2eWorld::unavailable()
{
    if (::geteuid() != 0)
        return "needs root for network namespaces and a TUN adapter";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        return "no /dev/net/tun";
    for (const char* program : {"unshare", "nsenter", "ip", "nginx", "ss-server", "trojan", "v2ray", "curl"})
        if (!haveProgram(program))
            return std::string(program) + " is not installed (scripts/install-deps)";
    if (runProgram({"unshare", "-n", "-m", "true"}).status != 0)
        return "unshare -n -m is not permitted here";
    return std::nullopt;
}

E2eWorld::E2eWorld() : _pki(makeTestPki(_dir.path(), {"*.e2e.test"})), _hub(_dir, "hub-holder.log")
{
    // Workers of nginx and the servers read their files from here.
    fs::permissions(_dir.path(), fs::perms(0755));
    mustRun(_hub.in({"ip", "link", "set", "lo", "up"}));
    for (const char* address : {kServiceAddress, E2eWorld::kSiteAddress, E2eWorld::kDirectAddress,
                                E2eWorld::kResolverAddress, "1.1.1.1", "8.8.8.8"})
        mustRun(_hub.in({"ip", "addr", "add", std::string(address) + "/32", "dev", "lo"}));
    mustRun(_hub.in({"ip", "addr", "add", std::string(E2eWorld::kSiteAddress6) + "/128", "dev", "lo"}));
    mustRun(_hub.in({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));
    mustRun(_hub.in({"sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"}));
    _link({}, 0);
    // The home network: the machine and its router on a private subnet of their own, beside the rest.
    mustRun(_hub.in({"ip", "addr", "add", std::string(E2eWorld::kLanResolverAddress) + "/24", "dev", "w0"}));
    mustRun({"ip", "addr", "add", std::string(E2eWorld::kMachineLanAddress) + "/24", "dev", "e2e0"});

    // The machine and the servers share this mount namespace; only the world's DNS knows its names.
    writeFile(_dir / "hosts", "127.0.0.1 localhost\n");
    writeFile(_dir / "resolv.conf",
              std::string("nameserver ") + E2eWorld::kResolverAddress + "\noptions timeout:1 attempts:2\n");
    for (const auto& [file, target] :
         {std::pair{"hosts", "/etc/hosts"}, std::pair{"resolv.conf", "/etc/resolv.conf"}}) {
        if (::mount((_dir / file).c_str(), target, nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error(std::string("world: bind ") + target + ": " + std::strerror(errno));
        _mounts.push_back(target);
    }

    _startDns();
    _startService();
    _startSite();
    _startServers();
}

E2eWorld::~E2eWorld()
{
    _stopDns = true;
    if (_dns.joinable())
        _dns.join();
    for (auto& server : _servers)
        server.process.reset();
    _site.reset();
    _service.reset();
    for (const auto& target : _mounts)
        ::umount(target.c_str());
}

// Joins namespace `leafPid` (the machine's own for index 0) to the hub: 198.18.N.1 there, .2 here.
void E2eWorld::_link(const std::string& leafPid, int index)
{
    const std::string hubSide = "w" + std::to_string(index);
    const std::string net = "198.18." + std::to_string(index) + ".";
    const auto inLeaf = [&](std::vector<std::string> argv) {
        if (leafPid.empty())
            return argv;
        std::vector<std::string> out = {"nsenter", "-t", leafPid, "-n", "--"};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    };
    const std::string leafSide = index == 0 ? "e2e0" : "eth0";
    mustRun(inLeaf(
        {"ip", "link", "add", leafSide, "type", "veth", "peer", "name", hubSide, "netns", _hub.pid()}));
    mustRun(_hub.in({"ip", "addr", "add", net + "1/24", "dev", hubSide}));
    mustRun(_hub.in({"ip", "link", "set", hubSide, "up"}));
    mustRun(inLeaf({"ip", "addr", "add", net + "2/24", "dev", leafSide}));
    mustRun(inLeaf({"ip", "link", "set", leafSide, "up"}));
    mustRun(inLeaf({"ip", "link", "set", "lo", "up"}));
    mustRun(inLeaf({"ip", "route", "add", "default", "via", net + "1"}));
    const std::string net6 = "2001:db8:" + std::to_string(index) + "::";
    mustRun(_hub.in({"ip", "-6", "addr", "add", net6 + "1/64", "dev", hubSide, "nodad"}));
    mustRun(inLeaf({"ip", "-6", "addr", "add", net6 + "2/64", "dev", leafSide, "nodad"}));
    mustRun(inLeaf({"ip", "-6", "route", "add", "default", "via", net6 + "1"}));
}

void E2eWorld::_startDns()
{
    // One socket per address: an answer must come from the address the query went to.
    std::vector<pollfd> sockets;
    for (const char* address :
         {E2eWorld::kResolverAddress, "1.1.1.1", "8.8.8.8", E2eWorld::kLanResolverAddress}) {
        const int fd = _hub.socketIn(AF_INET, SOCK_DGRAM);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        ::inet_pton(AF_INET, address, &at.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            throw std::runtime_error(std::string("world: DNS responder cannot bind ") + address);
        sockets.push_back({fd, POLLIN, 0});
    }
    _dns = std::thread([this, sockets]() mutable {
        while (!_stopDns) {
            if (::poll(sockets.data(), sockets.size(), 50) < 1)
                continue;
            for (auto& p : sockets) {
                if (!(p.revents & POLLIN))
                    continue;
                char buf[512];
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n =
                    ::recvfrom(p.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 17)
                    continue;
                const std::string query(buf, std::size_t(n));
                const std::string answer = dnsAnswer(query);
                if (!answer.empty()) {
                    sockaddr_in to{};
                    socklen_t toLength = sizeof to;
                    ::getsockname(p.fd, reinterpret_cast<sockaddr*>(&to), &toLength);
                    std::lock_guard lock(_dnsMutex);
                    _dnsQuestions.push_back(
                        {addressText(from.sin_addr), addressText(to.sin_addr), questionOf(query)->first});
                }
                if (!answer.empty())
                    ::sendto(p.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                             length);
            }
        }
        for (const auto& p : sockets)
            ::close(p.fd);
    });
}

std::vector<DnsQuestion> E2eWorld::dnsQuestions() const
{
    std::lock_guard lock(_dnsMutex);
    return _dnsQuestions;
}

std::optional<std::string> E2eWorld::lookUp(const std::string& resolver, const std::string& name, int limitMs)
{
    std::string query("\x4e\x2a\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    for (std::size_t pos = 0; pos <= name.size();) {
        const auto dot = std::min(name.find('.', pos), name.size());
        query += char(dot - pos);
        query += name.substr(pos, dot - pos);
        pos = dot + 1;
    }
    query += std::string("\x00\x00\x01\x00\x01", 5);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    ::inet_pton(AF_INET, resolver.c_str(), &to.sin_addr);
    std::optional<std::string> address;
    pollfd p{fd, POLLIN, 0};
    if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0 &&
        ::poll(&p, 1, limitMs) == 1) {
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0 && std::memcmp(buf, query.data(), 2) == 0)
            address = firstAddress(std::string(buf, std::size_t(n)));
    }
    ::close(fd);
    return address;
}

void E2eWorld::_startService()
{
    const int fd = _hub.socketIn(AF_INET, SOCK_STREAM);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(443);
    ::inet_pton(AF_INET, kServiceAddress, &at.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 64) != 0)
        throw std::runtime_error("world: the service cannot listen");
    _service = std::make_unique<HttpsServer>([this](const HttpExchange& e) { return _serve(e); },
                                             loadServerTls(QString::fromStdString(_pki.fullChain.string()),
                                                           QString::fromStdString(_pki.serverKey.string()),
                                                           QString::fromStdString(_pki.caCert.string())));
    if (!_service->adopt(fd))
        throw std::runtime_error("world: the service cannot take its socket");
}

HttpReply E2eWorld::_serve(const HttpExchange& exchange) const
{
    const QByteArray path = exchange.path.split('?').value(0);
    if (path == "/generate_204")
        return {204, {}, {}};
    if (path == "/sub/first-minute") {
        QByteArray links;
        for (const auto& server : _servers)
            links += server.link + "\n";
        const qint64 expire = QDateTime::currentSecsSinceEpoch() + 30 * 86400;
        return {
            200,
            {{"content-type", "text/plain; charset=utf-8"},
             {"subscription-userinfo", "upload=1073741824; download=3221225472; total=107374182400; expire=" +
                                           QByteArray::number(expire)},
             {"profile-title", "base64:" + QByteArray(kServiceTitle).toBase64()},
             {"profile-update-interval", "12"},
             {"x-tunnel-routing", "https://" + QByteArray(kServiceHost) + "/routing.json"}},
            links.toBase64()};
    }
    if (path == "/routing.json") {
        const nlohmann::json profile = {{"version", 1},
                                        {"rules",
                                         {{{"id", "e2e-direct"},
                                           {"name", "Прямой сайт"},
                                           {"outbound", "direct"},
                                           {"domains", {std::string("domain:") + kDirectHost}},
                                           {"ips", {std::string(E2eWorld::kDirectAddress) + "/32"}}}}}};
        return {200, {{"content-type", "application/json"}}, QByteArray::fromStdString(profile.dump())};
    }
    if (path == "/dl/version.json")  // nothing newer than any build
        return {200,
                {{"content-type", "application/json"}},
                R"({"windows":{"version":"0.0.1","build":1,"url":"https://svc.e2e.test/dl/old.exe"}})"};
    if (path == "/api/report" && exchange.method == "POST")
        return {200, {{"content-type", "application/json"}}, R"({"ok":true})"};
    return {404, {}, "not here"};
}

void E2eWorld::_startSite()
{
    const std::string d = _dir.path().string();
    fs::create_directories(_dir / "site-tmp");
    writeFile(
        _dir / "site.conf",
        "user root;\nworker_processes 1;\npid " + d + "/site.pid;\nerror_log " + d +
            "/site-error.log warn;\n"
            "events { worker_connections 256; }\nhttp {\n"
            "  log_format visit '$remote_addr $host';\n  access_log " +
            d +
            "/site-access.log visit;\n"
            "  client_body_temp_path " +
            d + "/site-tmp/body;\n  proxy_temp_path " + d +
            "/site-tmp/proxy;\n"
            "  fastcgi_temp_path " +
            d + "/site-tmp/fastcgi;\n  uwsgi_temp_path " + d +
            "/site-tmp/uwsgi;\n"
            "  scgi_temp_path " +
            d +
            "/site-tmp/scgi;\n"
            "  server {\n    listen " +
            E2eWorld::kSiteAddress + ":80;\n    listen " + E2eWorld::kDirectAddress + ":80;\n    listen [" +
            E2eWorld::kSiteAddress6 +
            "]:80;\n"
            "    location / { default_type text/plain; return 200 \"hello from $host\\n\"; }\n  }\n}\n");
    _site = std::make_unique<ChildProcess>(
        _hub.in({"nginx", "-e", d + "/site-error.log", "-p", d, "-c", d + "/site.conf", "-g", "daemon off;"}),
        _dir / "site.out");
    if (!waitForTcpPort(E2eWorld::kSiteAddress, 80))
        throw std::runtime_error("world: the site did not start: " + readFile(_dir / "site-error.log"));
}

std::vector<SiteVisit> E2eWorld::siteVisits() const
{
    std::vector<SiteVisit> visits;
    const std::string log = readFile(_dir / "site-access.log");
    for (std::size_t pos = 0; pos < log.size();) {
        auto end = log.find('\n', pos);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(pos, end - pos);
        const auto space = line.find(' ');
        if (space != std::string::npos)
            visits.push_back({line.substr(0, space), line.substr(space + 1)});
        pos = end + 1;
    }
    return visits;
}

SiteVisit E2eWorld::siteVisitAfter(std::size_t seen) const
{
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
        const auto visits = siteVisits();
        if (visits.size() > seen)
            return visits.back();
        if (std::chrono::steady_clock::now() > deadline)
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void E2eWorld::_startServer(WorldServer& server, std::vector<std::string> argv, const std::string& logName)
{
    server.process = std::make_unique<ChildProcess>(server.ns->in(std::move(argv)), _dir / logName);
    if (!waitForTcpPort(server.address, server.port))
        throw std::runtime_error("world: " + server.name.toStdString() +
                                 " did not start: " + server.process->log());
}

void E2eWorld::_startServers()
{
    const fs::path d = _dir.path();
    // Two servers share a flag, so the one the app switches to after the first fails is known.
    const std::vector<std::pair<QString, int>> wanted = {{QStringLiteral("🇩🇪 Shadowsocks"), 8388},
                                                         {QStringLiteral("🇩🇪 Trojan"), 443},
                                                         {QStringLiteral("🇳🇱 VMess"), 10086},
                                                         {QStringLiteral("🇫🇮 VLESS"), 443}};
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        WorldServer server;
        server.name = wanted[i].first;
        server.address = serverAddress(int(i) + 1);
        server.address6 = serverAddress6(int(i) + 1);
        server.port = wanted[i].second;
        server.ns = std::make_unique<NetnsHolder>(_dir, "server" + std::to_string(i + 1) + "-holder.log");
        _link(server.ns->pid(), int(i) + 1);
        _servers.push_back(std::move(server));
    }
    const auto at = [](const WorldServer& s) {
        return QByteArray::fromStdString(s.address + ":" + std::to_string(s.port));
    };

    auto& ss = _servers[0];
    const nlohmann::json ssConfig = {{"server", ss.address},    {"server_port", ss.port},
                                     {"password", kSsPassword}, {"method", "chacha20-ietf-poly1305"},
                                     {"timeout", 60},           {"mode", "tcp_and_udp"}};
    writeFile(d / "ss.json", ssConfig.dump());
    ss.link = "ss://" + QByteArray("chacha20-ietf-poly1305:").append(kSsPassword).toBase64() + "@" + at(ss) +
              "#" + percent(ss.name);
    _startServer(ss, {"ss-server", "-c", (d / "ss.json").string()}, "ss.log");

    auto& trojan = _servers[1];
    auto trojanConfig =
        nlohmann::json::parse(fillTemplate(fs::path(TOVRA_PEERS_DIR) / "trojan-server.json", d));
    trojanConfig["local_addr"] = trojan.address;
    trojanConfig["local_port"] = trojan.port;
    trojanConfig["remote_port"] = 1;  // nothing there: a wrong password ends in a closed connection
    trojanConfig["log_level"] = 2;    // level 1 would log the password
    writeFile(d / "trojan.json", trojanConfig.dump());
    trojan.link = "trojan://" + QByteArray(kTrojanPassword) + "@" + at(trojan) +
                  "?security=tls&sni=trojan.e2e.test&type=tcp#" + percent(trojan.name);
    _startServer(trojan, {"trojan", "-c", (d / "trojan.json").string()}, "trojan.log");

    const auto v2rayTemplate =
        nlohmann::json::parse(fillTemplate(fs::path(TOVRA_PEERS_DIR) / "v2ray-server.json", d));
    const auto v2rayConfig = [&](const std::string& tag, const WorldServer& server) {
        nlohmann::json inbound;
        for (const auto& candidate : v2rayTemplate["inbounds"])
            if (candidate["tag"] == tag)
                inbound = candidate;
        inbound["listen"] = server.address;
        inbound["port"] = server.port;
        inbound["settings"].erase("fallbacks");
        return nlohmann::json{{"log", {{"loglevel", "warning"}}},
                              {"inbounds", {inbound}},
                              {"outbounds", {{{"protocol", "freedom"}, {"tag", "direct"}}}}};
    };

    auto& vmess = _servers[2];
    writeFile(d / "vmess.json", v2rayConfig("in-vmess-tcp", vmess).dump());
    const nlohmann::json share = {{"v", "2"},
                                  {"ps", vmess.name.toStdString()},
                                  {"add", vmess.address},
                                  {"port", std::to_string(vmess.port)},
                                  {"id", kVmessId},
                                  {"aid", "0"},
                                  {"net", "tcp"},
                                  {"type", "none"},
                                  {"tls", ""}};
    vmess.link = "vmess://" + QByteArray::fromStdString(share.dump()).toBase64();
    _startServer(vmess, {"v2ray", "-config", (d / "vmess.json").string()}, "vmess.log");

    auto& vless = _servers[3];
    writeFile(d / "vless.json", v2rayConfig("in-vless-tls", vless).dump());
    vless.link = "vless://" + QByteArray(kVlessId) + "@" + at(vless) +
                 "?encryption=none&security=tls&sni=vless.e2e.test&type=tcp#" + percent(vless.name);
    _startServer(vless, {"v2ray", "-config", (d / "vless.json").string()}, "vless.log");
}

QString E2eWorld::subscriptionUrl() const
{
    return QStringLiteral("https://%1/sub/first-minute").arg(QLatin1String(kServiceHost));
}

std::map<std::string, std::string> E2eWorld::environment() const
{
    const std::string host = kServiceHost;
    return {
        {"TOVRA_WEB_HOST", host},
        {"TOVRA_API_HOST", host},
        {"TOVRA_SUB_HOST", host},
        {"TOVRA_CHECK_URLS", "https://" + host + "/generate_204"},
        {"TOVRA_DNS", E2eWorld::kResolverAddress},
        {"SSL_CERT_FILE", _pki.caCert.string()},
    };
}

std::map<std::string, std::string> E2eWorld::programEnvironment() const
{
    auto env = environment();
    for (const char* dir : {"run", "config", "home"})
        fs::create_directories(_dir / dir);
    fs::permissions(_dir / "run", fs::perms::owner_all);
    env.insert({{"QT_QPA_PLATFORM", "xcb"},
                {"XDG_RUNTIME_DIR", (_dir / "run").string()},
                {"XDG_CONFIG_HOME", (_dir / "config").string()},
                {"HOME", (_dir / "home").string()},
                {"LOCALAPPDATA", (_dir / "local").string()}});
    return env;
}

}  // namespace tovra::test
