#include "app/platform/resolver.h"

#include <coroutine>
#include <memory>

#include <QCoreApplication>
#include <QHostInfo>

#include "app/platform/async_event.h"

namespace tovra {

namespace {

// QHostInfo reports through a callback; this turns it into something a coroutine can await.
auto hostInfo(QString host)
{
    struct Awaiter
    {
        QString host;
        QHostInfo info;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h)
        {
            QHostInfo::lookupHost(host, QCoreApplication::instance(), [this, h](const QHostInfo& result) {
                info = result;
                h.resume();
            });
        }
        QHostInfo await_resume() { return info; }
    };
    return Awaiter{std::move(host), QHostInfo()};
}

class SystemResolver final : public Resolver
{
public:
    QCoro::Task<HostLookup> lookup(QString host) override
    {
        const QHostInfo info = co_await hostInfo(std::move(host));
        if (info.error() == QHostInfo::NoError && !info.addresses().isEmpty())
            co_return HostLookup{info.addresses(), {}};
        HostLookup failed;
        failed.error = info.errorString().isEmpty() ? QStringLiteral("адрес не найден") : info.errorString();
        co_return failed;
    }
};

struct PendingLookup
{
    AsyncEvent done;
    HostLookup result;
};

// Runs on by itself after lookupWithin gave up; the shared state outlives both.
QCoro::Task<void> lookupInto(Resolver& resolver, QString host, std::shared_ptr<PendingLookup> pending)
{
    pending->result = co_await resolver.lookup(std::move(host));
    pending->done.set();
}

}  // namespace

Resolver& Resolver::system()
{
    static SystemResolver resolver;
    return resolver;
}

QCoro::Task<std::optional<HostLookup>> lookupWithin(Resolver& resolver, Clock& clock, QString host,
                                                    Millis limit)
{
    auto pending = std::make_shared<PendingLookup>();
    lookupInto(resolver, std::move(host), pending);
    if (!co_await pending->done.wait(clock, limit))
        co_return std::nullopt;
    co_return pending->result;
}

std::optional<QHostAddress> preferIpv4(const QList<QHostAddress>& addresses)
{
    for (const auto& a : addresses)
        if (a.protocol() == QAbstractSocket::IPv4Protocol)
            return a;
    if (addresses.isEmpty())
        return std::nullopt;
    return addresses.first();
}

}  // namespace tovra
