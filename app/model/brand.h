#pragma once

// The service this build talks to. Hosts, domain and bot handle are build settings (CMake cache
// variables); TOVRA_WEB_HOST, TOVRA_API_HOST and TOVRA_SUB_HOST override the hosts at run time,
// for black-box runs against a staging service.

#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

namespace tovra {

struct Brand
{
    QString webHost;         // update manifest, site page
    QString apiHost;         // problem reports
    QString subHost;         // the service's own subscriptions
    QString ownDomain;       // always routed through the tunnel
    QString supportBot;      // Telegram handle, without the at sign
    QStringList checkUrls;   // HTTPS endpoints answering "/generate_204" with 204, in order of use
    QStringList dnsServers;  // resolvers used when the user has set none

    QString supportBotLink() const;  // https://t.me/<bot>
    QString siteLink() const;        // https://<web host>/site

    // The values this program was built with, without environment overrides.
    static Brand built();
    // `base` with the host overrides found through `lookup` (an environment variable's value or none).
    static Brand withOverrides(Brand base, const std::function<std::optional<QString>(const char*)>& lookup);

    bool operator==(const Brand&) const = default;
};

// The build's values with this process's environment overrides, read once.
const Brand& brand();

}  // namespace tovra
