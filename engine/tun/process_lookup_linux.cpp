#include "engine/tun/process_lookup.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tovra::engine::netstack {

namespace {

std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<int> pidOwningInode(unsigned long inode)
{
    namespace fs = std::filesystem;
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string name = proc->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code fdEc;
        for (fs::directory_iterator fd(proc->path() / "fd", fdEc), fdEnd; !fdEc && fd != fdEnd;
             fd.increment(fdEc)) {
            std::error_code linkEc;
            if (fs::read_symlink(fd->path(), linkEc).native() == target) {
                return std::stoi(name);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> findProcessName(Transport transport, const IpEndpoint& local)
{
    const std::string table =
        std::string(transport == Transport::Tcp ? "tcp" : "udp") + (local.address.version == 6 ? "6" : "");
    auto inode = socketInodeIn(readAll("/proc/net/" + table), local);
    if (!inode && local.address.version == 4) {
        // A dual-stack socket shows an IPv4 peer as a mapped address in the IPv6 table.
        IpEndpoint mapped{IpAddress{6, {}}, local.port};
        mapped.address.bytes[10] = mapped.address.bytes[11] = 0xff;
        std::copy_n(local.address.bytes.begin(), 4, mapped.address.bytes.begin() + 12);
        inode = socketInodeIn(readAll("/proc/net/" + table + "6"), mapped);
    }
    if (!inode) {
        return std::nullopt;
    }
    const auto pid = pidOwningInode(*inode);
    if (!pid) {
        return std::nullopt;
    }
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    return exe.filename().string();
}

}  // namespace tovra::engine::netstack
