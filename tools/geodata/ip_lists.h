#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tovra::geodata {

struct IpBlock
{
    std::string address;  // 4 or 16 bytes, network order
    unsigned prefix = 0;
};

// The blocks of every "<code>.cidr" file (one "address/prefix" a line) of the given folders, by code;
// a code found in several folders (IPv4 and IPv6) gets the blocks of all. Throws std::runtime_error
// naming the file and line of a fault.
std::map<std::string, std::vector<IpBlock>> readIpLists(const std::vector<std::filesystem::path>& dirs);

// The private, loopback, link-local and other non-public ranges, as the code "private".
std::vector<IpBlock> privateBlocks();

// geoip.dat: GeoIPList of the lists, codes in upper case.
std::string encodeGeoIp(const std::map<std::string, std::vector<IpBlock>>& lists);

}  // namespace tovra::geodata
