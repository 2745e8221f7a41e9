#pragma once

// A resolver that answers from a table after a delay of the test's clock; every other name is not
// found. Tests use it so that no lookup leaves the machine.

#include <map>

#include <QStringList>

#include "app/platform/clock.h"
#include "app/platform/resolver.h"

namespace tovra::test {

class LocalResolver final : public Resolver
{
public:
    explicit LocalResolver(Clock& clock) : _clock(clock) {}

    QCoro::Task<HostLookup> lookup(QString host) override
    {
        asked << host;
        if (delay.count() > 0)
            co_await _clock.sleep(delay);
        if (const auto it = names.find(host); it != names.end())
            co_return HostLookup{it->second, {}};
        co_return HostLookup{{}, QStringLiteral("Host %1 not found\nno further detail").arg(host)};
    }

    std::map<QString, QList<QHostAddress>> names;
    Millis delay{0};
    QStringList asked;

private:
    Clock& _clock;
};

}  // namespace tovra::test
