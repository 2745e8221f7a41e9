#include <charconv>
#include <cstring>
#include <vector>

#include "engine/tun/process_lookup.h"

namespace tovra::engine::netstack {

namespace {

std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') {
            ++i;
        }
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

// "0100007F:1F90" → 127.0.0.1:8080 (each 32-bit word printed in little-endian host order).
std::optional<IpEndpoint> parseEndpoint(std::string_view text)
{
    const auto colon = text.find(':');
    if (colon != 8 && colon != 32) {
        return std::nullopt;
    }
    IpEndpoint e;
    e.address.version = colon == 8 ? 4 : 6;
    for (std::size_t word = 0; word < colon / 8; ++word) {
        std::uint32_t v = 0;
        const auto hex = text.substr(word * 8, 8);
        if (std::from_chars(hex.data(), hex.data() + 8, v, 16).ec != std::errc{}) {
            return std::nullopt;
        }
        std::memcpy(e.address.bytes.data() + word * 4, &v, 4);  // host order is what the kernel printed
    }
    const auto port = text.substr(colon + 1);
    if (std::from_chars(port.data(), port.data() + port.size(), e.port, 16).ec != std::errc{}) {
        return std::nullopt;
    }
    return e;
}

bool isWildcard(const IpAddress& a)
{
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a.bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<unsigned long> socketInodeIn(std::string_view procNetText, const IpEndpoint& local)
{
    std::optional<unsigned long> wildcard;
    std::size_t pos = procNetText.find('\n');  // header line
    while (pos != std::string_view::npos && pos + 1 < procNetText.size()) {
        const std::size_t start = pos + 1;
        pos = procNetText.find('\n', start);
        const auto f = fields(procNetText.substr(start, pos == std::string_view::npos ? pos : pos - start));
        if (f.size() < 10) {
            continue;
        }
        const auto endpoint = parseEndpoint(f[1]);
        unsigned long inode = 0;
        if (!endpoint || std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode).ec != std::errc{} ||
            inode == 0 || endpoint->port != local.port ||
            endpoint->address.version != local.address.version) {
            continue;
        }
        if (endpoint->address == local.address) {
            return inode;
        }
        if (isWildcard(endpoint->address) && !wildcard) {
            wildcard = inode;
        }
    }
    return wildcard;
}

}  // namespace tovra::engine::netstack
