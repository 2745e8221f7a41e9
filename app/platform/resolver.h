#pragma once

// Name lookups of the app go through one seam, as time does through Clock: tests answer them from a
// table, so no test ever asks a DNS server.

#include <optional>

#include <QHostAddress>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/platform/clock.h"

namespace tovra {

struct HostLookup
{
    QList<QHostAddress> addresses;  // empty when the name was not found
    QString error;                  // the resolver's text when addresses is empty
};

class Resolver
{
public:
    virtual ~Resolver() = default;
    virtual QCoro::Task<HostLookup> lookup(QString host) = 0;

    // The system's resolver.
    static Resolver& system();
};

// A lookup that gives up after `limit`: none then.
QCoro::Task<std::optional<HostLookup>> lookupWithin(Resolver& resolver, Clock& clock, QString host,
                                                    Millis limit);

// The address to dial: the first IPv4 one, else the first of any family.
std::optional<QHostAddress> preferIpv4(const QList<QHostAddress>& addresses);

}  // namespace tovra
