#pragma once

#include <memory>

#include <QQuickView>

#include <qcoro/qcorotask.h>

#include "shell/hosted_app.h"
#include "shell/method_channel.h"
#include "shell/tray_icon.h"

namespace tovra::shell {

// The program's one window: hosts the app's root item, lives on in the tray when closed, and answers
// the app on "tunnel/window". It is destroyed for good only after the app asked to quit (or, on a
// desktop without a tray, when the user closes it), and only once the app allowed the exit.
class MainWindow : public QQuickView
{
    Q_OBJECT

public:
    static constexpr int kX = 10;
    static constexpr int kY = 10;
    static constexpr int kWidth = 440;
    static constexpr int kHeight = 800;

    MainWindow(QQmlEngine& engine, HostedApp& app, std::unique_ptr<MethodChannel> channel,
               std::unique_ptr<TrayIcon> tray, bool autostart);
    ~MainWindow() override;

    // Builds the root item, installs the channel handler and adds the tray icon; the window shows
    // itself on the next turn of the event loop unless started with "--autostart". False when the
    // root item could not be built.
    bool start();

    void showAndRaise();
    // The tray's "Выход" and the system's requests to end the program: the app stops the host and
    // then asks the window to close for good. Only the first request counts.
    void quit();
    void restoreTrayIcon();
    void applyTheme();

    bool connected() const { return _connected; }
    TrayState trayState() const { return _trayState; }

signals:
    // The window has gone for good: the tray icon is removed and the program may end.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void handleClose();
    QCoro::Task<> closeForGood();
    void handleCall(const QString& method, const QVariant& argument, MethodResponder reply);

    HostedApp& _app;
    std::unique_ptr<MethodChannel> _channel;
    std::unique_ptr<TrayIcon> _tray;
    bool _autostart = false;
    bool _quitRequested = false;
    bool _quitting = false;
    bool _connected = false;
    TrayState _trayState = TrayState::off;
    bool _balloonShown = false;
    bool _exitRequested = false;
};

}  // namespace tovra::shell
