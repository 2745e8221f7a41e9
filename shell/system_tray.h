#pragma once

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "shell/tray_icon.h"

namespace tovra::shell {

QString trayToolTip(bool connected);
QString toggleEntryText(bool connected);

// The tray icon of the desktop (QSystemTrayIcon, which needs a QApplication) with its menu
// "Открыть" / "Подключить VPN" or "Отключить VPN" / "Выход".
class SystemTray final : public TrayIcon
{
public:
    SystemTray();

    bool available() const override;
    void show() override;
    void remove() override;
    void setConnected(bool connected) override;
    void setState(TrayState state) override;
    void showBalloon(const QString& title, const QString& text) override;

    const QMenu& menu() const { return _menu; }
    QString toolTip() const { return _icon.toolTip(); }
    const QIcon& icon() const { return _picture; }

private:
    QMenu _menu;
    QAction* _toggle = nullptr;  // owned by _menu
    QSystemTrayIcon _icon;
    QIcon _picture;
};

}  // namespace tovra::shell
