#include "shell/method_channel.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tovra::shell {

namespace {

// Runs fn on a later turn of the event loop.
template <typename Fn>
void post(Fn&& fn)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<Fn>(fn), Qt::QueuedConnection);
}

}  // namespace

MethodResult MethodResult::success(QVariant value)
{
    return {Kind::Success, std::move(value), {}, {}};
}

MethodResult MethodResult::error(QString code, QString message)
{
    return {Kind::Error, {}, std::move(code), std::move(message)};
}

MethodResult MethodResult::notImplemented()
{
    return {Kind::NotImplemented, {}, {}, {}};
}

MethodResponder::MethodResponder(ReplyCallback deliver) : _deliver(std::move(deliver)) {}

MethodResponder::MethodResponder(MethodResponder&& other) noexcept
    : _deliver(std::exchange(other._deliver, {}))
{
}

MethodResponder::~MethodResponder()
{
    send(MethodResult::error(QStringLiteral("no-reply"), QStringLiteral("the call was not answered")));
}

void MethodResponder::success(QVariant value)
{
    send(MethodResult::success(std::move(value)));
}

void MethodResponder::error(QString code, QString message)
{
    send(MethodResult::error(std::move(code), std::move(message)));
}

void MethodResponder::notImplemented()
{
    send(MethodResult::notImplemented());
}

void MethodResponder::send(const MethodResult& result)
{
    if (auto deliver = std::exchange(_deliver, {}))
        deliver(result);
}

MethodChannel::MethodChannel(QString name) : _name(std::move(name)) {}

MethodChannel::Ends MethodChannel::pair(const QString& name)
{
    std::unique_ptr<MethodChannel> a(new MethodChannel(name));
    std::unique_ptr<MethodChannel> b(new MethodChannel(name));
    a->_peer = b.get();
    b->_peer = a.get();
    return {std::move(a), std::move(b)};
}

void MethodChannel::setCallHandler(CallHandler handler)
{
    _handler = std::move(handler);
}

void MethodChannel::invoke(const QString& method, const QVariant& argument, ReplyCallback onReply)
{
    QPointer<MethodChannel> caller(this);
    QPointer<MethodChannel> receiver(_peer);
    post([caller, receiver, method, argument, onReply = std::move(onReply)] {
        ReplyCallback deliver;
        if (onReply) {
            deliver = [caller, onReply](const MethodResult& result) {
                post([caller, onReply, result] {
                    if (caller)
                        onReply(result);
                });
            };
        }
        MethodResponder reply(std::move(deliver));
        if (!receiver || !receiver->_handler) {
            reply.notImplemented();
            return;
        }
        // A copy: the handler may replace itself while it runs.
        CallHandler handler = receiver->_handler;
        handler(method, argument, std::move(reply));
    });
}

}  // namespace tovra::shell
