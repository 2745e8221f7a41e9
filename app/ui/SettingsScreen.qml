import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Settings: split tunnelling, theme, sign-in start, advanced, updates, report, engine, developer.
ScreenPage {
    id: screen
    objectName: "settingsScreen"
    barTitle: "Настройки"

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}
        Column {
            id: column
            width: parent.width
            NavRow {
                objectName: "splitRow"
                iconName: "split"
                title: "Раздельное туннелирование"
                subtitle: "Какие приложения и сайты идут мимо VPN"
                onClicked: Nav.open("SplitScreen.qml")
            }
            Item {
                width: parent.width
                implicitHeight: themeColumn.implicitHeight + 16
                ColumnLayout {
                    id: themeColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    RowLayout {
                        spacing: 16
                        Icon { name: "palette"; color: Theme.accent }
                        Label { objectName: "rowTitle"; text: "Тема"; color: Theme.text; font.pixelSize: 16 }
                    }
                    Segmented {
                        objectName: "themeChoice"
                        Layout.fillWidth: true
                        Layout.leftMargin: 40
                        options: [{ label: "Авто", value: "auto" }, { label: "День", value: "light" }, { label: "Ночь", value: "dark" }]
                        current: app.theme
                        onChose: (value) => app.setTheme(value)
                    }
                }
            }
            SwitchRow {
                objectName: "autoConnectRow"
                iconName: "login"
                title: "Подключаться при входе в Windows"
                subtitle: "Нужно хотя бы раз подключиться вручную"
                isOn: app.autoConnect
                onFlipped: (value) => app.setAutoConnect(value, screen, function (ok, error) { if (!ok) app.showError(error) })
            }
            NavRow {
                objectName: "advancedRow"
                iconName: "sliders"
                title: "Расширенные"
                subtitle: "Автовыбор сервера, DNS, Mux, журнал"
                onClicked: Nav.open("AdvancedScreen.qml")
            }
            NavRow {
                objectName: "updateRow"
                iconName: "update"
                title: "Проверить обновления"
                subtitle: "Версия " + app.appVersion
                onClicked: app.checkForUpdateNow(screen, function (ok, text) { app.showError(text) })
            }
            NavRow {
                objectName: "reportRow"
                iconName: "report"
                title: "Сообщить о проблеме"
                subtitle: "Вы увидите отчёт и сами решите, отправлять ли его"
                onClicked: Nav.open("ReportScreen.qml")
            }
            NavRow {
                id: core
                objectName: "coreRow"
                property int taps: 0
                property string version: ""
                iconName: "chip"
                title: "Ядро Xray"
                subtitle: version.length > 0 ? version : "—"
                chevron: false
                Component.onCompleted: app.coreVersion(core, function (ok, text) { if (ok) core.version = text })
                onClicked: {
                    if (app.devMenu)
                        return
                    taps++
                    if (taps === 7) {
                        app.setDevMenu(true)
                        app.showError("Теперь вы разработчик")
                    }
                }
            }
            NavRow {
                objectName: "devRow"
                visible: app.devMenu
                iconName: "code"
                title: "Для разработчиков"
                onClicked: Nav.open("DevScreen.qml")
            }
            Item { width: 1; height: 24 }
        }
    }
}
