#include "shell/system_tray.h"

#include <QIcon>

namespace tovra::shell {

QString trayToolTip(bool connected)
{
    return connected ? QStringLiteral("Tovra Connect — подключено")
                     : QStringLiteral("Tovra Connect — отключено");
}

std::optional<TrayState> trayStateNamed(const QString& name)
{
    static const std::pair<QLatin1String, TrayState> names[] = {
        {QLatin1String("disconnected"), TrayState::off},
        {QLatin1String("connecting"), TrayState::connecting},
        {QLatin1String("connected"), TrayState::connected},
        {QLatin1String("error"), TrayState::error},
    };
    for (const auto& [text, state] : names)
        if (name == text)
            return state;
    return std::nullopt;
}

QString trayIconPath(TrayState state)
{
    switch (state) {
    case TrayState::connecting: return QStringLiteral(":/tovra/shell/tray-connecting.svg");
    case TrayState::connected: return QStringLiteral(":/tovra/shell/tray-connected.svg");
    case TrayState::error: return QStringLiteral(":/tovra/shell/tray-error.svg");
    case TrayState::off: break;
    }
    return QStringLiteral(":/tovra/shell/tray-off.svg");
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

    setState(TrayState::off);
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

void SystemTray::setState(TrayState state)
{
    _picture = QIcon(trayIconPath(state));
    _icon.setIcon(_picture);
}

void SystemTray::showBalloon(const QString& title, const QString& text)
{
    _icon.showMessage(title, text, QSystemTrayIcon::NoIcon);
}

}  // namespace tovra::shell
