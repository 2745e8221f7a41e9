#pragma once

// The two engine documents the app builds from a server: the tunnel configuration and the
// single-server probe configuration, and the routing rules the split settings make. Pure functions:
// neither the server nor the settings change.

#include <optional>
#include <stdexcept>

#include <QString>
#include <QStringList>

#include "app/model/models.h"

namespace tovra {

// The server's outbound holds a value of a type the builder cannot work with.
class ConfigBuildError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Complete engine configuration (TUN inbound, proxy/direct/block outbounds, DNS, routing). `routing`
// is the profile in force, if any. The service's own domain and the default resolvers come from the
// build's brand settings. Where it is shown or stored as text, it is indented by two spaces.
Json buildXrayConfig(const Server& server, const SplitSettings& split,
                     const std::optional<RoutingProfile>& routing,
                     const AdvancedSettings& advanced = AdvancedSettings());

// Outbounds only, compact. `ip` is the server host's resolved address, written in place of the host.
QString buildProbeConfig(const Server& server, const AdvancedSettings& advanced,
                         const std::optional<QString>& ip);

// The per-program rules that go before all others: for "bypass" the named programs go direct, for
// "only" the DNS and the named programs go through the proxy and everything else direct. Empty when no
// program is named or for any other mode.
Json programRules(const QString& appsMode, const QStringList& programs);

namespace xray_config {

// A copy of the server's outbound with the fragment and multiplexing choices applied.
Json _tuned(const Server& server, const AdvancedSettings& advanced);

struct SplitLines
{
    QStringList domains;
    QStringList ips;
    bool operator==(const SplitLines&) const = default;
};

// Sorts the user's lines into engine domain matchers and IP/CIDR matchers, keeping their order.
SplitLines splitRules(const QStringList& lines);

// Appends the IP rule, then the domain rule, each only when its list is non-empty.
void addRule(Json& rules, const QStringList& ips, const QStringList& domains, const QString& outboundTag);

}  // namespace xray_config
}  // namespace tovra
