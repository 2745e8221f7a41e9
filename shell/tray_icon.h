#pragma once

#include <optional>

#include <QObject>
#include <QString>

namespace tovra::shell {

// What the icon's picture says about the connection.
enum class TrayState { off, connecting, connected, error };

// The state of the app's state name ("disconnected", "connecting", "connected", "error"), or none.
std::optional<TrayState> trayStateNamed(const QString& name);
// The picture of a state, in the program's resources.
QString trayIconPath(TrayState state);

// The notification-area icon as the main window uses it: the icon with its tooltip and menu, and the
// one balloon of a run. The window decides what to show; the icon only shows it.
class TrayIcon : public QObject
{
    Q_OBJECT

public:
    // Whether the desktop has a notification area right now; without one a hidden window could
    // never be opened again.
    virtual bool available() const = 0;
    // Adds the icon, or adds it again after the desktop lost it.
    virtual void show() = 0;
    virtual void remove() = 0;
    // Rewrites the tooltip and the menu's connect/disconnect entry.
    virtual void setConnected(bool connected) = 0;
    // Draws the picture of the state.
    virtual void setState(TrayState state) = 0;
    virtual void showBalloon(const QString& title, const QString& text) = 0;

signals:
    void openRequested();
    void toggleRequested();
    void quitRequested();
};

}  // namespace tovra::shell
