#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/adapter/registry.h"
#include "engine/common/resolver.h"
#include "engine/common/result.h"
#include "engine/log/logger.h"
#include "engine/router/rule.h"

namespace tovra::engine {

struct LogConfig
{
    LogLevel level = LogLevel::warning;
    std::filesystem::path errorFile;  // empty: standard error
};

struct DnsServerConfig
{
    enum class Kind { udp, https, system };
    Kind kind = Kind::udp;
    std::string address;  // udp: the server's IP; https: the URL; system: "localhost"
    std::uint16_t port = 53;
    std::vector<std::string> domains;  // object form: the names this server is asked for first
};

struct DnsConfig
{
    std::vector<DnsServerConfig> servers;
    IpFamilies families = IpFamilies::both;  // "queryStrategy": UseIP, UseIPv4, UseIPv6
};

struct SniffingConfig
{
    bool enabled = false;
    std::vector<std::string> destOverride;  // "http", "tls", "quic", "fakedns"
    bool routeOnly = false;
};

struct InboundConfig
{
    std::string tag;
    std::string protocol;
    std::string listen;
    std::uint16_t port = 0;
    SniffingConfig sniffing;
    InboundBuilder build;
};

struct StreamConfig
{
    std::string network = "tcp";
    std::string security = "none";
    std::string dialerProxy;  // "sockopt.dialerProxy" or "proxySettings.tag": the outbound to dial through
    std::string dialerProxyPath;  // where it was given, for messages
    TransportBuilder transport;
    SecurityBuilder securityLayer;   // empty for "none"
    std::vector<MaskBuilder> masks;  // "finalmask.tcp", in order
};

struct OutboundConfig
{
    std::string tag;
    std::string protocol;
    StreamConfig stream;
    MuxBuilder mux;  // empty unless "mux.enabled"
    OutboundBuilder build;
};

struct RoutingConfig
{
    DomainStrategy domainStrategy = DomainStrategy::asIs;
    std::vector<RoutingRule> rules;
};

// A validated configuration. Immutable once loaded; several instances may share one.
class Config
{
public:
    LogConfig log;
    DnsConfig dns;
    std::vector<InboundConfig> inbounds;
    std::vector<OutboundConfig> outbounds;
    RoutingConfig routing;
};

struct LoadOptions
{
    // Where geosite.dat and geoip.dat are looked for.
    std::filesystem::path assetDir;
};

// The folder of geosite.dat/geoip.dat: TOVRA_ASSET_DIR when set, else the program's own folder.
std::filesystem::path defaultAssetDir();

Result<std::shared_ptr<const Config>> loadConfig(std::string_view jsonText, const LoadOptions& options);

}  // namespace tovra::engine
