import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The first screen: the power button and its status, the subscription and the chosen server.
ScreenPage {
    id: screen
    objectName: "homeScreen"
    canGoBack: false

    barLeading: [
        Icon { name: "link"; color: Theme.accent; size: 22 },
        Label { text: "Tovra Connect"; color: Theme.text; font.pixelSize: 20; font.weight: Font.DemiBold }
    ]
    barActions: [
        IconButton {
            objectName: "addAction"
            iconName: "plus"
            tip: "Добавить подписку"
            onClicked: addSheet.open()
        },
        IconButton {
            objectName: "settingsAction"
            iconName: "tune"
            tip: "Настройки"
            onClicked: Nav.open("SettingsScreen.qml")
        }
    ]

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.bottomMargin: 16
        spacing: 12

        UpdateBanner {
            visible: app.update.version !== undefined
            Layout.fillWidth: true
        }
        Item { Layout.fillHeight: true }
        PowerButton { Layout.alignment: Qt.AlignHCenter; onAddWanted: addSheet.open() }
        StatusText { Layout.fillWidth: true }
        Item { Layout.fillHeight: true }

        NoSubscriptionCard {
            visible: app.selected.id === undefined
            Layout.fillWidth: true
        }
        Button {
            objectName: "addOwnButton"
            visible: app.selected.id === undefined
            flat: true
            Layout.fillWidth: true
            implicitHeight: 56
            topInset: 0
            bottomInset: 0
            Accessible.name: "Добавить свою подписку"
            background: Rectangle {
                radius: 12
                color: parent.down ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.12) : "transparent"
                border.color: parent.visualFocus ? Theme.accent : Theme.line
                border.width: parent.visualFocus ? 2 : 1
            }
            contentItem: Row {
                spacing: 8
                anchors.centerIn: parent
                Icon { name: "plus"; color: Theme.accent; size: 20; anchors.verticalCenter: parent.verticalCenter }
                Label {
                    text: "Добавить свою подписку"
                    color: Theme.text
                    font.pixelSize: 15
                    font.weight: Font.Medium
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            onClicked: addSheet.open()
        }

        SubCard {
            visible: app.selected.id !== undefined
            Layout.fillWidth: true
        }
        ServerTile {
            visible: app.selected.id !== undefined
            Layout.fillWidth: true
            onClicked: serversSheet.open()
        }
    }

    AddSheet { id: addSheet }
    ServersSheet { id: serversSheet }
}
