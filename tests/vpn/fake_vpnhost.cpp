// A scripted stand-in for vpnhost, for what a real host cannot be made to do: stay silent, answer
// late or out of order, die while calls wait, talk on stderr.
//
// FAKE_VPNHOST_SCRIPT names a file of lines "<cmd> <action>[ | <action>...]". Each request runs the
// next unused line of its command; the last one repeats; a command without lines answers "ok" true.
// Actions:
//   reply:<members>   writes {"id":<id>,<members>}
//   hold:<members>    keeps that reply back until a later "release"
//   release           writes the replies held back, in the order they were held
//   drop              no reply
//   raw:<text>        writes the text as a line
//   stderr:<text>     writes the text to stderr
// In raw and stderr texts, \r and \n stand for CR and LF.
//   exit:<code>       ends the process at once
// FAKE_VPNHOST_LOG names a file that gets "started" and then every request line as read.
// FAKE_VPNHOST_ON_EOF=hang keeps the process alive after its input closes.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::map<std::string, std::vector<std::string>> readScript(const char* path)
{
    std::map<std::string, std::vector<std::string>> script;
    if (!path)
        return script;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        if (space != std::string::npos)
            script[line.substr(0, space)].push_back(line.substr(space + 1));
    }
    return script;
}

std::vector<std::string> splitActions(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto bar = text.find(" | ", start);
        out.push_back(text.substr(start, bar - start));
        if (bar == std::string::npos)
            return out;
        start = bar + 3;
    }
}

void writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

std::string unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
            out += text[++i] == 'r' ? '\r' : '\n';
            continue;
        }
        out += text[i];
    }
    return out;
}

std::string replyLine(long long id, const std::string& members)
{
    return "{\"id\":" + std::to_string(id) + (members.empty() ? "" : "," + members) + "}\n";
}

}  // namespace

int main()
{
    auto script = readScript(std::getenv("FAKE_VPNHOST_SCRIPT"));
    std::map<std::string, std::size_t> used;
    std::ofstream log;
    if (const char* path = std::getenv("FAKE_VPNHOST_LOG"))
        log.open(path, std::ios::app);
    log << "started" << std::endl;

    std::vector<std::string> held;
    std::string line;
    while (std::getline(std::cin, line)) {
        log << line << std::endl;
        const auto request = nlohmann::json::parse(line, nullptr, false);
        if (!request.is_object() || !request.contains("id") || !request.contains("cmd"))
            continue;
        const long long id = request["id"].get<long long>();
        const std::string cmd = request["cmd"].get<std::string>();
        std::string actions = "reply:\"ok\":true";
        if (auto& lines = script[cmd]; !lines.empty()) {
            auto& next = used[cmd];
            actions = lines[std::min(next, lines.size() - 1)];
            ++next;
        }
        for (const auto& action : splitActions(actions)) {
            const auto colon = action.find(':');
            const std::string verb = action.substr(0, colon);
            const std::string arg = colon == std::string::npos ? "" : action.substr(colon + 1);
            if (verb == "reply")
                writeAll(1, replyLine(id, arg));
            else if (verb == "hold")
                held.push_back(replyLine(id, arg));
            else if (verb == "release") {
                for (const auto& reply : held)
                    writeAll(1, reply);
                held.clear();
            } else if (verb == "raw")
                writeAll(1, unescape(arg) + "\n");
            else if (verb == "stderr")
                writeAll(2, unescape(arg));
            else if (verb == "exit")
                _exit(std::atoi(arg.c_str()));
        }
    }
    const char* onEof = std::getenv("FAKE_VPNHOST_ON_EOF");
    if (onEof && std::string(onEof) == "hang")
        for (;;)
            pause();
    return 0;
}
