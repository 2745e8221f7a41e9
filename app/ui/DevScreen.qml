import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovra.Views

// Hidden diagnostics: live ping of the chosen server, frame-rate overlay, masked engine settings.
ScreenPage {
    id: screen
    objectName: "devScreen"
    barTitle: "Для разработчиков"

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}
        Column {
            id: column
            width: parent.width
            // Keyed by the server: another choice discards the graph and starts a new one.
            Loader {
                id: liveLoader
                width: parent.width
                active: app.selected.id !== undefined
                property string serverId: app.selected.id || ""
                onServerIdChanged: { active = false; active = app.selected.id !== undefined }
                sourceComponent: LivePingView { serverId: liveLoader.serverId }
            }
            SwitchRow {
                objectName: "fpsRow"
                iconName: "fps"
                title: "Показывать скорость кадров"
                subtitle: "Графики поверх экрана: видно, где приложение тормозит"
                isOn: app.showFps
                onFlipped: (value) => app.setShowFps(value)
            }
            NavRow {
                objectName: "configRow"
                iconName: "braces"
                title: "Настройки ядра"
                subtitle: "Что получает Xray. Пароли и ключи скрыты"
                enabled: app.selected.id !== undefined
                onClicked: Nav.open("ConfigScreen.qml", { serverId: app.selected.id })
            }
            NavRow {
                objectName: "copyReportRow"
                iconName: "copy"
                title: "Скопировать отчёт для поддержки"
                subtitle: "Версии, состояние и пинг, без паролей и ссылок"
                chevron: false
                onClicked: app.supportReport(screen, function (ok, text) {
                    if (!ok) return
                    app.copy(text)
                    app.showError("Отчёт скопирован")
                })
            }
            Divider {}
            NavRow {
                objectName: "hideDevRow"
                iconName: "hide"
                title: "Скрыть это меню"
                chevron: false
                onClicked: { app.setDevMenu(false); app.setShowFps(false); Nav.back() }
            }
            Item { width: 1; height: 24 }
        }
    }
}
