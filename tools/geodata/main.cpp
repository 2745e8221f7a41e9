// Build-time generator of geosite.dat and geoip.dat from the vendored public lists:
//   geodata site <domain-list folder> <geosite.dat>
//   geodata ip <folder of .cidr files>... <geoip.dat>

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "tools/geodata/domain_lists.h"
#include "tools/geodata/ip_lists.h"

namespace {

// Written aside and renamed, so a failed run never leaves half a file for the build to ship.
void writeWhole(const std::filesystem::path& path, const std::string& bytes)
{
    auto aside = path;
    aside += ".part";
    {
        std::ofstream out(aside, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        if (!out.flush())
            throw std::runtime_error("cannot write " + aside.string());
    }
    std::filesystem::rename(aside, path);
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace tovra::geodata;
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 3 && args[0] == "site") {
            writeWhole(args[2], encodeGeoSite(readDomainLists(args[1])));
            return 0;
        }
        if (args.size() >= 3 && args[0] == "ip") {
            auto lists = readIpLists({args.begin() + 1, args.end() - 1});
            lists["private"] = privateBlocks();
            writeWhole(args.back(), encodeGeoIp(lists));
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "geodata: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: geodata site LISTS OUT | geodata ip DIR... OUT\n");
    return 2;
}
