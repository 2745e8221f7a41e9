#pragma once

// Share links, subscription bodies and engine-JSON import: outside text in, servers out.
// Server::parse and Server::fromOutbounds (declared in models.h) are implemented beside these.

#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QString>

#include "app/model/brand.h"
#include "app/model/models.h"

namespace tovra {

// The servers of a subscription body: lines of share links, the same as base64, or engine JSON.
// Never null; unusable lines are dropped. Throws JsonFormatError when engine JSON is valid JSON of
// the wrong shape (an "outbounds" that is not a list, a "remarks" or "protocol" that is not a text).
std::vector<ServerPtr> parseSubscriptionBody(const QString& body);

// Engine JSON (one configuration object or a list of them) to servers; invalid JSON gives none.
// Throws JsonFormatError as parseSubscriptionBody does.
std::vector<ServerPtr> _parseXrayJson(const QString& text);

// Lenient base64 (either alphabet, padding optional, white space ignored) to UTF-8 text; malformed
// UTF-8 becomes U+FFFD. Throws std::invalid_argument when the text is not base64 even so.
QString _b64(const QString& text);

// The normalised port-hopping list of a Hysteria2 link ("443,20000-30000"), or none when the
// authority's port text and mport together name a single port.
std::optional<QString> hopPorts(const QString& portText, const std::optional<QString>& mport);

// Another port of a Hysteria2 link's hopping list, drawn at random; none without a list or another port.
std::optional<int> randomHopPort(const QString& link, int currentPort);

// Whether a subscription URL is on the service's own subscription host.
bool isTovraSub(const std::optional<QString>& url, const QString& subHost = brand().subHost);

// Servers to switch to after `current` failed, best first: the other transport family before the same,
// the same flag before others, then the fastest (a server never measured counts as 99999 ms).
// Servers already tried and those whose last ping failed are left out.
std::vector<ServerPtr> fallbackOrder(const Server& current, const std::vector<ServerPtr>& servers,
                                     const std::map<QString, int>& pings, const std::set<QString>& tried);

}  // namespace tovra
