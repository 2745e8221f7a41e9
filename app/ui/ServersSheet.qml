import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// All servers by subscription, with live pings and the selection; opens at 60 %, pulls up to 95 %.
BottomSheet {
    id: sheet
    objectName: "serversSheet"
    openFraction: 0.6
    maxFraction: 0.95

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 12
            Label {
                text: "Серверы"
                color: Theme.text
                font.pixelSize: 22
                font.weight: Font.Medium
                Layout.fillWidth: true
            }
            Button {
                id: pingButton
                objectName: "pingButton"
                flat: true
                enabled: !app.pinging
                Accessible.name: "Пинг"
                onClicked: app.pingAll()
                contentItem: Row {
                    spacing: 6
                    Item {
                        width: 18; height: 18
                        anchors.verticalCenter: parent.verticalCenter
                        Icon { visible: !app.pinging; name: "speed"; size: 18; color: Theme.accent }
                        Spinner { visible: app.pinging; side: 18; anchors.centerIn: parent }
                    }
                    Label {
                        text: "Пинг"
                        color: pingButton.enabled ? Theme.accent : Theme.muted
                        font.pixelSize: 15
                        font.weight: Font.Medium
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
        }
        ListView {
            id: list
            objectName: "serversList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: app.serverRows
            boundsBehavior: Flickable.StopAtBounds
            footer: Item { height: 24; width: 1 }
            ScrollIndicator.vertical: ScrollIndicator {}
            // One flat list of headers and rows, so only the rows on screen exist.
            delegate: Loader {
                id: entry
                required property bool isHeader
                required property var sub
                required property var server
                width: ListView.view.width
                sourceComponent: isHeader ? headerRow : serverRow
                Component {
                    id: headerRow
                    SubHeader { sub: entry.sub }
                }
                Component {
                    id: serverRow
                    ServerRow {
                        server: entry.server
                        onChosen: { app.select(server.id); sheet.close() }
                    }
                }
            }
        }
    }
}
