#pragma once

#include <memory>

#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

class QQmlEngine;

namespace tovra::shell {

class MethodChannel;

// What the shell gives the app module it hosts when the program starts.
struct AppLaunch
{
    QStringList arguments;         // the command line without the program's own path
    QQmlEngine& engine;            // builds the root item; the app may add import paths and types
    MethodChannel& windowChannel;  // the app's end of "tunnel/window"
};

// The hosted app as the shell sees it. Made once before the window and destroyed after it.
class HostedApp
{
public:
    virtual ~HostedApp() = default;

    // The QML item the window shows; it must be an Item (the shell owns the window).
    virtual QUrl rootItem() const = 0;
    // The window is about to close for good; it closes once this ends. The app stops what must not
    // outlive it (the VPN host) here.
    virtual QCoro::Task<> exitRequested() = 0;
};

// The app module's entry point, defined by the app (app/main.cpp).
std::unique_ptr<HostedApp> startApp(const AppLaunch& launch);

}  // namespace tovra::shell
