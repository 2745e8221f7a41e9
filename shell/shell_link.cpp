#include "shell/shell_link.h"

#include <QDebug>
#include <QVariantMap>

namespace tovra::shell {

namespace {

// Runs op to its end; a failure is logged and goes no further (the tray has nobody to show it to).
QCoro::Task<> runQuietly(const ShellLink::Operation& op, const char* what)
{
    try {
        co_await op();
    } catch (const std::exception& e) {
        qWarning() << what << "failed:" << e.what();
    } catch (...) {
        qWarning() << what << "failed";
    }
}

// Runs one call from the shell to its end and answers it with an empty success.
QCoro::Task<> runCall(QString method, ShellLink::Operation toggle, ShellLink::Operation shutdown,
                      QPointer<MethodChannel> channel, MethodResponder reply)
{
    if (method == QLatin1String("toggle")) {
        co_await runQuietly(toggle, "toggle from the tray");
    } else if (method == QLatin1String("quit")) {
        // The user asked to quit: a failing shutdown must not leave a program that cannot be quit.
        co_await runQuietly(shutdown, "shutdown before quitting");
        if (channel)
            channel->invoke(QStringLiteral("quit"));
    }
    reply.success();
}

}  // namespace

ShellLink::ShellLink(MethodChannel& channel, Operation toggle, Operation shutdown)
    : _channel(&channel), _toggle(std::move(toggle)), _shutdown(std::move(shutdown))
{
    channel.setCallHandler([this](const QString& method, const QVariant&, MethodResponder reply) {
        runCall(method, _toggle, _shutdown, _channel, std::move(reply));
    });
}

ShellLink::~ShellLink()
{
    if (_channel)
        _channel->setCallHandler({});
}

void ShellLink::reportConnected(bool connected)
{
    if (connected == _lastSent || !_channel)
        return;
    _lastSent = connected;
    _channel->invoke(QStringLiteral("setStatus"), connected);
}

void ShellLink::notify(const QString& title, const QString& text)
{
    if (_channel)
        _channel->invoke(QStringLiteral("notify"),
                         QVariantMap{{QStringLiteral("title"), title}, {QStringLiteral("text"), text}});
}

void ShellLink::reportState(const QString& state)
{
    if (state == _lastState || !_channel)
        return;
    _lastState = state;
    _channel->invoke(QStringLiteral("setState"), state);
}

}  // namespace tovra::shell
