#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/json_node.h"
#include "engine/router/domain_matcher.h"
#include "engine/router/ip_matcher.h"

namespace tovra::engine {

// Lists of "geosite:" and "geoip:" codes read from v2ray-format geosite.dat and geoip.dat (protobuf
// GeoSiteList / GeoIPList) in one folder. Each file is read once, when a rule first needs it.
class GeoData
{
public:
    explicit GeoData(std::filesystem::path dir) : _dir(std::move(dir)) {}

    // `code` may carry an attribute: "category-ads-all@ads". Faults are reported at `at`.
    void addSite(const JsonNode& at, std::string_view code, DomainMatcher& matcher);
    void addIp(const JsonNode& at, std::string_view code, IpMatcher& matcher);

private:
    const std::string& file(const JsonNode& at, const char* name, std::optional<std::string>& cache);

    std::filesystem::path _dir;
    std::optional<std::string> _site;
    std::optional<std::string> _ip;
};

}  // namespace tovra::engine
