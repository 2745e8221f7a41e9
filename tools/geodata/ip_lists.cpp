#include "tools/geodata/ip_lists.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <arpa/inet.h>

#include "tools/geodata/protobuf_writer.h"

namespace tovra::geodata {
namespace {

std::optional<IpBlock> parseBlock(std::string_view text)
{
    auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    std::string address(text.substr(0, slash));
    std::string prefix(text.substr(slash + 1));
    if (prefix.empty() || prefix.size() > 3 || !std::all_of(prefix.begin(), prefix.end(), ::isdigit))
        return std::nullopt;
    IpBlock block;
    block.prefix = unsigned(std::stoul(prefix));
    unsigned char bytes[16];
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1 && block.prefix <= 32)
        block.address.assign(reinterpret_cast<char*>(bytes), 4);
    else if (inet_pton(AF_INET6, address.c_str(), bytes) == 1 && block.prefix <= 128)
        block.address.assign(reinterpret_cast<char*>(bytes), 16);
    else
        return std::nullopt;
    return block;
}

std::string trimmed(const std::string& line)
{
    auto begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return {};
    return line.substr(begin, line.find_last_not_of(" \t\r") + 1 - begin);
}

}  // namespace

std::map<std::string, std::vector<IpBlock>> readIpLists(const std::vector<std::filesystem::path>& dirs)
{
    std::map<std::string, std::vector<IpBlock>> lists;
    for (const auto& dir : dirs)
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".cidr")
                continue;
            std::string code = entry.path().stem().string();
            std::ifstream in(entry.path());
            int number = 0;
            for (std::string line; std::getline(in, line);) {
                ++number;
                std::string text = trimmed(line.substr(0, line.find('#')));
                if (text.empty())
                    continue;
                auto block = parseBlock(text);
                if (!block)
                    throw std::runtime_error(entry.path().string() + ":" + std::to_string(number) +
                                             ": not a block: \"" + text + "\"");
                lists[code].push_back(std::move(*block));
            }
        }
    return lists;
}

std::vector<IpBlock> privateBlocks()
{
    std::vector<IpBlock> out;
    for (const char* text :
         {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
          "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15",
          "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3", "::/127", "fc00::/7", "fe80::/10", "ff00::/8"})
        out.push_back(*parseBlock(text));
    return out;
}

std::string encodeGeoIp(const std::map<std::string, std::vector<IpBlock>>& lists)
{
    ProtobufWriter list;
    for (const auto& [name, blocks] : lists) {
        ProtobufWriter geo;
        std::string code = name;
        std::transform(code.begin(), code.end(), code.begin(),
                       [](unsigned char c) { return char(std::toupper(c)); });
        geo.bytesField(1, code);
        for (const auto& block : blocks) {
            ProtobufWriter cidr;
            cidr.bytesField(1, block.address);
            cidr.varintField(2, block.prefix);
            geo.bytesField(2, cidr.bytes());
        }
        list.bytesField(1, geo.bytes());
    }
    return list.bytes();
}

}  // namespace tovra::geodata
