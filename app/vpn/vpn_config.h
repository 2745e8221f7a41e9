#pragma once

// The tunnel configuration as the host gets it: the engine configuration rewritten for this machine
// (log file, TUN adapter, gateway block, per-program rules), and the choice of a free gateway block.

#include <QString>
#include <QStringList>

#include "app/model/models.h"

namespace tovra {

// The adapter's /30 blocks in order of preference.
const QStringList& gatewayCandidates();

// A dotted IPv4 text folded into one number, first part highest.
quint32 ip4(const QString& text);

// The first candidate whose /30 block holds none of the used addresses; the first candidate when all
// are taken. IPv6 and anything that is not a plain dotted IPv4 address is ignored.
QString pickGateway(const QStringList& used);

// Rewrites an engine configuration for the host. Throws JsonFormatError when it is not a JSON object
// or lacks a part the rewrite needs ("inbounds"; "dns"."servers" for a TUN inbound; "routing"."rules"
// when per-program rules apply).
Json adaptConfig(Json config, const QString& appsMode, const QStringList& apps, const QString& gateway,
                 const QString& logDir);

// Whether the configuration asks for a TUN adapter.
bool hasTunInbound(const Json& config);

}  // namespace tovra
