#pragma once

#include <functional>

#include <QPointer>

#include <qcoro/qcorotask.h>

#include "shell/method_channel.h"

namespace tovra::shell {

// The app's side of "tunnel/window": runs the tray's "toggle" and "quit" and tells the shell when the
// tunnel becomes connected or stops being connected.
class ShellLink
{
public:
    using Operation = std::function<QCoro::Task<>()>;

    // toggle: the connect/disconnect button; shutdown: stops the VPN host before the program ends.
    ShellLink(MethodChannel& channel, Operation toggle, Operation shutdown);
    ShellLink(const ShellLink&) = delete;
    ShellLink& operator=(const ShellLink&) = delete;
    ~ShellLink();

    // Called on every change of the app's state; sends "setStatus" only when connectedness changed
    // since the last one sent (which starts as not connected).
    void reportConnected(bool connected);
    // Sends "setState" with the state's name ("disconnected", "connecting", "connected", "error")
    // when it differs from the last one sent (which starts as "disconnected"), for the tray's picture.
    void reportState(const QString& state);
    // Asks the shell for a balloon notice: "notify" with {"title", "text"}.
    void notify(const QString& title, const QString& text);

private:
    QPointer<MethodChannel> _channel;
    Operation _toggle;
    Operation _shutdown;
    bool _lastSent = false;
    QString _lastState = QStringLiteral("disconnected");
};

}  // namespace tovra::shell
