#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tovra::geodata {

// One rule of a domain list, as the geosite format types it.
struct DomainRule
{
    enum class Type { keyword = 0, regexp = 1, domain = 2, full = 3 };
    Type type = Type::domain;
    std::string value;
    std::vector<std::string> attributes;  // sorted

    auto operator<=>(const DomainRule&) const = default;
};

// Every list of a domain-list folder (one file a list) with its inclusions and affiliations resolved,
// deduplicated, redundant subdomains dropped and sorted. Names are the file names. Throws
// std::runtime_error naming the file and line of a fault.
std::map<std::string, std::vector<DomainRule>> readDomainLists(const std::filesystem::path& dir);

// geosite.dat: GeoSiteList of the lists, codes in upper case.
std::string encodeGeoSite(const std::map<std::string, std::vector<DomainRule>>& lists);

}  // namespace tovra::geodata
