#include "shell/system_tray.h"

#include <QIcon>

namespace tovra::shell {

QString trayToolTip(bool connected)
{
    return connected ? QStringLiteral("Tovra Connect — подключено")
                     : QStringLiteral("Tovra Connect — отключено");
}

QString toggleEntryText(bool connected)
{
    return connected ? QStringLiteral("Отключить VPN") : QStringLiteral("Подключить VPN");
}

SystemTray::SystemTray()
{
    QAction* open = _menu.addAction(QStringLiteral("Открыть"), this, &TrayIcon::openRequested);
    _menu.setDefaultAction(open);
    _toggle = _menu.addAction(toggleEntryText(false), this, &TrayIcon::toggleRequested);
    _menu.addSeparator();
    _menu.addAction(QStringLiteral("Выход"), this, &TrayIcon::quitRequested);

    _icon.setIcon(QIcon(QStringLiteral(":/tovra/shell/tunnel.svg")));
    _icon.setContextMenu(&_menu);
    _icon.setToolTip(trayToolTip(false));
    connect(&_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A left click or a double click opens the window; the right button gets the menu from Qt.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            emit openRequested();
    });
}

bool SystemTray::available() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void SystemTray::show()
{
    // Hiding first makes the desktop take the icon anew when its taskbar was re-created.
    _icon.hide();
    _icon.show();
}

void SystemTray::remove()
{
    _icon.hide();
}

void SystemTray::setConnected(bool connected)
{
    _icon.setToolTip(trayToolTip(connected));
    _toggle->setText(toggleEntryText(connected));
}

void SystemTray::showBalloon(const QString& title, const QString& text)
{
    _icon.showMessage(title, text, QSystemTrayIcon::NoIcon);
}

}  // namespace tovra::shell
